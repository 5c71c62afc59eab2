#!/usr/bin/python3
"""Clients that misbehave, each answered as it should, and /metrics still answering within a
second afterwards with memory bounded: a wrong or missing token, path traversal, a foreign Host,
other methods, a 1 MB header, 500 idle connections, slow clients; then HTTPS."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

from webdemo import Demo, report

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
    def tokens():
        for headers in ("", "Authorization: Bearer wrong-token-wrong-token\r\n", "Cookie: oq_session=forged\r\n"):
            expect(get(p, "/metrics", headers=headers), 401)
        expect(get(p, "/login?token=nope"), 401)
        answer = expect(get(p, "/login?token=" + TOKEN), 303)
        cookie = next(l.split(":", 1)[1].strip() for l in answer.split("\r\n") if l.lower().startswith("set-cookie:"))
        assert "HttpOnly" in cookie and "SameSite=Strict" in cookie, cookie
        expect(get(p, "/api/counters", headers=f"Cookie: {cookie.split(';')[0]}\r\n"), 200)
        lower = expect(get(p, "/api/counters", headers=BEARER), 200).lower()
        assert "content-security-policy: default-src 'self'" in lower and "x-content-type-options: nosniff" in lower, lower
        assert "access-control-allow-origin" not in lower, lower

    def traversal():
        for path in ("/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd", "/static/..%2f..%2fetc%2fpasswd",
                     "/static/%5c..%5c..%5cetc%5cpasswd", "/%00", "/static/%zz", "/%ff%fe"):
            expect(get(p, path, headers=BEARER), 400)
        for path in ("/etc/passwd", "/static/", "/static/index.htm", "/api/nothing"):
            expect(get(p, path, headers=BEARER), 404)

    def hosts():
        for host in ("evil.example", f"evil.example:{p}", f"127.0.0.1:{p + 1}", f"localhost.evil:{p}", f"[::1]x"):
            expect(get(p, "/metrics", host=host, headers=BEARER), 421)
        expect(get(p, "/metrics", host=f"LOCALHOST:{p}", headers=BEARER), 200)

    def methods():
        for method in ("POST", "PUT", "DELETE", "OPTIONS", "TRACE"):
            expect(get(p, "/metrics", method=method, headers=BEARER + "Content-Length: 4\r\nOrigin: http://evil.example\r\n"), 405)
        expect(get(p, "/metrics", headers=BEARER + "Content-Length: 9\r\n"), 413)

    def big():
        expect(get(p, "/metrics", headers="X-Big: " + "x" * (1 << 20) + "\r\n"), 431, None)
        expect(get(p, "/" + "a" * 100000), 400, 414, 431, None)

    def idle():
        # From another loopback address, so the per-address cap does not shut out the scraper.
        held = []
        try:
            for _ in range(500):
                try:
                    held.append(socket.create_connection(("127.0.0.1", p), timeout=2, source_address=("127.0.0.2", 0)))
                except OSError:
                    pass
            metrics_quickly(p)
        finally:
            for s in held:
                s.close()

    def slow():
        # Headers a byte at a time from 20 clients, and one that never reads its export.
        clients = [socket.create_connection(("127.0.0.1", p), timeout=2, source_address=("127.0.0.3", 0)) for _ in range(20)]
        stalled = socket.create_connection(("127.0.0.1", p), timeout=2)
        now = int(time.time() * 1000)
        stalled.sendall(f"GET /export?counter=OQ-0001&from={now - 7 * 86400000}&to={now}&format=csv HTTP/1.1\r\n"
                        f"Host: 127.0.0.1:{p}\r\n{BEARER}\r\n".encode())
        try:
            request = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n".encode()
            for i in range(15):
                for c in clients:
                    c.sendall(request[i:i + 1])
                time.sleep(0.1)
            metrics_quickly(p)
        finally:
            for c in clients + [stalled]:
                c.close()

    return (tokens, traversal, hosts, methods, big, idle, slow)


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
    with Demo("--token-file", token_file, "--cert", cert, "--key", key, history=False) as demo:
        context = ssl.create_default_context(cafile=cert)
        with urllib.request.urlopen(urllib.request.Request(demo.url + "metrics", headers={"Authorization": "Bearer " + TOKEN}),
                                    context=context, timeout=5) as r:
            assert demo.url.startswith("https://") and r.status == 200 and b"oq_connected" in r.read()
        with context.wrap_socket(socket.create_connection(("127.0.0.1", demo.port), timeout=5), server_hostname="127.0.0.1") as s:
            s.sendall(f"GET /login?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1:{demo.port}\r\nConnection: close\r\n\r\n".encode())
            assert "; Secure" in expect(s.recv(4096).decode("latin-1"), 303)
        assert not get(demo.port, "/metrics", headers=BEARER).startswith("HTTP/1.1 200")


def main():
    failures, ran = [], 0
    folder = tempfile.mkdtemp(prefix="oq-web-abuse.")
    token_file = os.path.join(folder, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    try:
        with Demo("--token-file", token_file) as demo:
            demo.send("reading OQ-0001 0.2")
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
            if demo.rss_kb() - rss_before > 32 * 1024:
                failures.append(f"memory grew by {demo.rss_kb() - rss_before} kB")
        ran += 1
        try:
            tls(token_file, folder)
        except (AssertionError, OSError, subprocess.CalledProcessError) as e:
            failures.append(f"tls: {e!r}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(failures, ran)


if __name__ == "__main__":
    main()
