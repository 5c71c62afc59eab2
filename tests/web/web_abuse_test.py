#!/usr/bin/python3
"""Clients that misbehave against oqtool watch --http, each answered as it should, and /metrics
still answering within a second afterwards with memory bounded: a wrong or missing token, path
traversal, a foreign Host, other methods, a 1 MB header, 500 idle connections, slow clients; then
HTTPS. (Refusals to listen are oqtool's argument tests.)"""
import http.cookiejar
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

from webbox import Box, report

TOKEN = "a1b2c3d4e5f6a7b8c9d0e1f2"
BEARER = f"Authorization: Bearer {TOKEN}\r\n"


def raw(port, request, source="127.0.0.1"):
    """The status line and headers answering `request`, or the error met."""
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
        try:
            s.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data and (chunk := s.recv(65536)):
                data += chunk
            return data.decode("latin-1")
        except OSError as e:
            return repr(e)


def get(port, path, host=None, headers="", method="GET"):
    return raw(port, f"{method} {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n{headers}Connection: close\r\n\r\n".encode())


def expect(answer, *codes):
    parts = answer.split(" ", 2)
    code = int(parts[1]) if answer.startswith("HTTP/") else None
    assert code in codes or (None in codes and ("reset" in answer or "Broken pipe" in answer)), f"wanted {codes}: {answer[:200]!r}"
    return answer


def cases(p):
    def answers():
        here = f"127.0.0.1:{p}"
        table = [("GET", "/metrics", here, h, 401) for h in ("", "Authorization: Bearer wrong-token-wrong-token\r\n", "Cookie: oq_session=x\r\n")]
        table += [("GET", "/login", here, "Authorization: Bearer nope\r\n", 401), ("GET", "/login?token=" + TOKEN, here, "", 200),
                  ("GET", "/metrics", f"LOCALHOST:{p}", BEARER, 200)]
        table += [("GET", path, here, BEARER, 400) for path in ("/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd",
                  "/static/..%2f..%2fetc%2fpasswd", "/static/%5c..%5c..%5cetc%5cpasswd", "/%00", "/static/%zz", "/%ff%fe")]
        table += [("GET", path, here, BEARER, 404) for path in ("/etc/passwd", "/static/", "/static/index.htm", "/api/nothing")]
        table += [("GET", "/metrics", host, BEARER, 421) for host in ("evil.example", f"evil.example:{p}", f"127.0.0.1:{p + 1}", "[::1]x")]
        table += [(m, "/metrics", here, BEARER + "Content-Length: 4\r\n", 405) for m in ("POST", "PUT", "DELETE", "OPTIONS", "TRACE")]
        table += [("GET", "/metrics", here, BEARER + "Content-Length: 9\r\n", 413)]
        for method, path, host, headers, code in table:
            expect(get(p, path, host, headers + "Origin: http://evil.example\r\n", method), code)

    def session():
        cookie = next(l.split(":", 1)[1].strip() for l in expect(get(p, "/login", headers=BEARER), 204).split("\r\n")
                      if l.lower().startswith("set-cookie:"))
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie, cookie
        lower = expect(get(p, "/api/counters", headers=f"Cookie: {cookie.split(';')[0]}\r\nOrigin: http://evil.example\r\n"), 200).lower()
        assert "content-security-policy: default-src 'self'" in lower and "x-content-type-options: nosniff" in lower, lower
        assert "access-control-allow-origin" not in lower, lower

    def big():
        expect(get(p, "/metrics", headers="X-Big: " + "x" * (1 << 20) + "\r\n"), 431, None)
        expect(get(p, "/" + "a" * 100000), 400, 414, 431, None)
        # Requests cut short after their line, from many addresses: nothing of them may stay behind.
        for i in range(4000):
            with socket.create_connection(("127.0.0.1", p), source_address=(f"127.0.{i % 250 + 1}.9", 0)) as s:
                s.sendall(f"GET /{'a' * 2000}{i} HTTP/1.1\r\n".encode())

    def crowd():
        # 500 idle connections and 20 sending a byte at a time, from other loopback addresses so the
        # per-address cap does not shut out the scraper, and one client that never reads its export.
        held = []
        try:
            for source, count in (("127.0.0.2", 500), ("127.0.0.3", 20)):
                for _ in range(count):
                    try:
                        held.append(socket.create_connection(("127.0.0.1", p), timeout=2, source_address=(source, 0)))
                    except OSError:
                        pass
            now = int(time.time() * 1000)
            held[-1].sendall(f"GET /export?counter=40001&from={now - 7 * 86400000}&to={now}&format=csv HTTP/1.1\r\n"
                             f"Host: 127.0.0.1:{p}\r\n{BEARER}\r\n".encode())
            request = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n".encode()
            for i in range(15):
                for c in held[-20:-1]:
                    c.sendall(request[i:i + 1])
                time.sleep(0.1)
            metrics_quickly(p)
        finally:
            for c in held:
                c.close()

    return (answers, session, big, crowd)


def metrics_quickly(port):
    start = time.monotonic()
    answer = get(port, "/metrics", headers=BEARER)
    took = time.monotonic() - start
    assert answer.startswith("HTTP/1.1 200") and took < 1.0, f"/metrics: {answer[:40]!r} after {took:.2f} s"


def tls(token_file, folder):
    """HTTPS with the user's own certificate: the cookie is Secure there; plain HTTP gets nothing."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
    with Box("--http-token-file", token_file, "--http-cert", cert, "--http-key", key, history=False) as demo:
        context = ssl.create_default_context(cafile=cert)
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), urllib.request.HTTPCookieProcessor(jar))
        opener.open(urllib.request.Request(demo.url + "login", headers={"Authorization": "Bearer " + TOKEN}), timeout=5).close()
        assert demo.url.startswith("https://") and [c.secure for c in jar] == [True], list(jar)
        with opener.open(demo.url, timeout=5) as r:  # the page, by the session cookie
            assert b"counter-card" in r.read()
        assert not get(demo.port, "/metrics", headers=BEARER).startswith("HTTP/1.1 200")


def main():
    failures, ran = [], 0
    folder = tempfile.mkdtemp(prefix="oq-web-abuse.")
    token_file = os.path.join(folder, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    try:
        with Box("--http-token-file", token_file) as demo:
            metrics_quickly(demo.port)
            rss_before = demo.rss_kb()
            for case in cases(demo.port):
                ran += 1
                try:
                    case()
                    metrics_quickly(demo.port)
                except (AssertionError, OSError) as e:
                    failures.append(f"{case.__name__}: {e}")
            ran += 1
            # AddressSanitizer keeps freed memory in quarantine (256 MB by default): the bound is then its own.
            if demo.rss_kb() - rss_before > (300 if "ASAN_OPTIONS" in os.environ else 32) * 1024:
                failures.append(f"memory grew by {demo.rss_kb() - rss_before} kB")
        for case in (tls,):
            ran += 1
            try:
                case(token_file, folder)
            except (AssertionError, OSError, subprocess.CalledProcessError) as e:
                failures.append(f"{case.__name__}: {e!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(failures, ran)


if __name__ == "__main__":
    main()
