#!/usr/bin/python3
"""Clients that misbehave, each answered as it should, and /metrics still answering within a
second afterwards with memory bounded: a 1 MB header, 500 idle connections, slow clients, path
traversal, a foreign Host, a missing or wrong token, other methods."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from webdemo import Demo, report

TOKEN = "a1b2c3d4e5f6a7b8c9d0e1f2"


def raw(port, request, source="127.0.0.1", timeout=5):
    """The status line and headers of the answer to `request` (bytes), or the error met."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode("latin-1")
    except OSError as e:
        return repr(e)
    finally:
        s.close()


def get(port, path, host=None, headers=""):
    return raw(port, f"GET {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n{headers}Connection: close\r\n\r\n".encode())


def status(answer):
    parts = answer.split(" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[0].startswith("HTTP/") else answer


def metrics_quickly(port):
    start = time.monotonic()
    answer = get(port, "/metrics", headers=f"Authorization: Bearer {TOKEN}\r\n")
    took = time.monotonic() - start
    assert status(answer) == 200 and took < 1.0, f"/metrics: {status(answer)} after {took:.2f} s"


def main():
    failures, ran = [], 0
    tmp_token = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"oq-web-token.{os.getpid()}")
    with open(os.open(tmp_token, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    try:
        with Demo("--token-file", tmp_token) as demo:
            p = demo.port
            demo.send("reading OQ-0001 0.2")
            metrics_quickly(p)
            rss_before = demo.rss_kb()
            bearer = f"Authorization: Bearer {TOKEN}\r\n"

            def case(name, check):
                nonlocal ran
                ran += 1
                try:
                    check()
                    metrics_quickly(p)
                except AssertionError as e:
                    failures.append(f"{name}: {e}")

            def expect(answer, code):
                assert status(answer) == code, f"wanted {code}, got {answer[:200]!r}"
                return answer

            def tokens():
                expect(get(p, "/metrics"), 401)
                expect(get(p, "/api/counters", headers="Authorization: Bearer wrong-token-wrong-token\r\n"), 401)
                expect(get(p, "/", headers="Cookie: oq_session=forged\r\n"), 401)
                expect(get(p, "/login?token=nope"), 401)
                answer = expect(get(p, "/login?token=" + TOKEN), 303)
                cookie = next(l.split(":", 1)[1].strip() for l in answer.split("\r\n") if l.lower().startswith("set-cookie:"))
                assert "HttpOnly" in cookie and "SameSite=Strict" in cookie, cookie
                expect(get(p, "/api/counters", headers=f"Cookie: {cookie.split(';')[0]}\r\n"), 200)
                answer = expect(get(p, "/api/counters", headers=bearer), 200)
                lower = answer.lower()
                assert "content-security-policy: default-src 'self'" in lower and "x-content-type-options: nosniff" in lower, answer
                assert "access-control-allow-origin" not in lower, answer

            def traversal():
                for path in ("/static/../../etc/passwd", "/static/%2e%2e/%2e%2e/etc/passwd", "/static/..%2f..%2fetc%2fpasswd",
                             "/static/%5c..%5c..%5cetc%5cpasswd", "/%00", "/static/%zz"):
                    expect(get(p, path, headers=bearer), 400)
                for path in ("/etc/passwd", "/static/", "/static/index.htm", "/api/nothing"):
                    expect(get(p, path, headers=bearer), 404)

            def hosts():
                for host in ("evil.example", f"evil.example:{p}", f"127.0.0.1:{p + 1}", f"localhost.evil:{p}"):
                    expect(get(p, "/metrics", host=host, headers=bearer), 421)
                expect(get(p, "/metrics", host=f"localhost:{p}", headers=bearer), 200)

            def methods():
                for method in ("POST", "PUT", "DELETE", "OPTIONS", "TRACE"):
                    answer = raw(p, f"{method} /metrics HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n{bearer}Content-Length: 4\r\n"
                                 "Origin: http://evil.example\r\nConnection: close\r\n\r\nabcd".encode())
                    expect(answer, 405)
                    assert "access-control-allow-origin" not in answer.lower()

            def big_header():
                answer = raw(p, (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nX-Big: " + "x" * (1 << 20) + "\r\n\r\n").encode())
                assert status(answer) in (413, 431) or "Connection reset" in answer or "Broken pipe" in answer, answer[:200]
                answer = raw(p, ("GET /" + "a" * 100000 + " HTTP/1.1\r\nHost: x\r\n\r\n").encode())
                assert status(answer) in (400, 414, 431) or "reset" in answer or "Broken pipe" in answer, answer[:200]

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
                # Headers a byte at a time from 20 clients, and a reader that never reads its export.
                clients = [socket.create_connection(("127.0.0.1", p), timeout=2, source_address=("127.0.0.3", 0)) for _ in range(20)]
                stalled = socket.create_connection(("127.0.0.1", p), timeout=2)
                stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                now_ms = int(time.time() * 1000)
                stalled.sendall(f"GET /export?counter=OQ-0001&from={now_ms - 7 * 86400000}&to={now_ms}&format=csv HTTP/1.1\r\n"
                                f"Host: 127.0.0.1:{p}\r\n{bearer}\r\n".encode())
                try:
                    request = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n".encode()
                    for i in range(min(len(request), 15)):
                        for c in clients:
                            c.sendall(request[i:i + 1])
                        time.sleep(0.1)
                    metrics_quickly(p)
                finally:
                    for c in clients:
                        c.close()
                    stalled.close()

            for name, check in (("token", tokens), ("traversal", traversal), ("host", hosts), ("methods", methods),
                                ("1 MB header", big_header), ("500 idle", idle), ("slow", slow)):
                case(name, check)
            ran += 1
            grown = demo.rss_kb() - rss_before
            if grown > 32 * 1024:
                failures.append(f"memory grew by {grown} kB")
        ran += 1
        try:
            tls(tmp_token)
        except (AssertionError, OSError, subprocess.CalledProcessError) as e:
            failures.append(f"tls: {e!r}")
    finally:
        os.unlink(tmp_token)
    report(failures, ran)


def tls(token_file):
    """HTTPS with the user's own certificate; plain HTTP on that port gets no page, and the cookie is Secure."""
    folder = tempfile.mkdtemp(prefix="oq-web-tls.")
    try:
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        with Demo("--token-file", token_file, "--cert", cert, "--key", key, history=False) as demo:
            assert demo.url.startswith("https://"), demo.url
            context = ssl.create_default_context(cafile=cert)
            req = urllib.request.Request(demo.url + "metrics", headers={"Authorization": "Bearer " + TOKEN})
            with urllib.request.urlopen(req, context=context, timeout=5) as r:
                assert r.status == 200 and b"oq_connected" in r.read()
            req = urllib.request.Request(demo.url + "login?token=" + TOKEN)
            opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context), NoRedirect())
            try:
                opener.open(req, timeout=5)
                raise AssertionError("no redirect after signing in")
            except urllib.error.HTTPError as e:
                assert e.code == 303 and "; Secure" in e.headers["Set-Cookie"], e.headers
            assert status(get(demo.port, "/metrics", headers=f"Authorization: Bearer {TOKEN}\r\n")) != 200
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None


if __name__ == "__main__":
    main()
