"""Plain HTTP on kept connections, against quillon-server with raw sockets and real clients:
every answer delimited, the connection kept when the client and the answer allow it,
pipelined requests answered in order, an upgrade after plain requests, unread bodies never
taken for requests, kept connections counted against the limit, the same over TLS, and
requests.Session / curl reusing one connection (seen in the W3C log's client ports)."""
import base64
import glob
import os
import socket
import ssl
import subprocess
import time

import pytest
import requests

from quillon_host import CERT_TOOL, QuillonServer

REST = "/datasnap/rest/TServerMethods1/ReverseString/abc"


class Conn:
    """One raw client connection that reads answers one at a time by their own framing."""

    def __init__(self, port, tls_context=None, timeout=10):
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = tls_context.wrap_socket(sock, server_hostname="127.0.0.1") if tls_context else sock
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def _fill(self):
        if self.closed:
            return False
        try:
            chunk = self.sock.recv(65536)
        except (ConnectionError, ssl.SSLError):
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buf += chunk
        return True

    def _take(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise AssertionError(f"closed inside an answer: {self.buf[:200]!r}")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            if not self._fill():
                raise AssertionError(f"closed inside an answer: {self.buf[:200]!r}")
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def answer(self, head_request=False):
        """(status, headers, body, framing) of the next answer; framing is "length",
        "chunked" or "close" (read to the end of the connection)."""
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                raise AssertionError(f"no answer: {self.buf[:200]!r}")
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if head_request or status in (101, 204, 304):
            return status, headers, b"", "none"
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    assert self._line() == b""
                    return status, headers, body, "chunked"
                body += self._take(size)
                assert self._take(2) == b"\r\n"
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"])), "length"
        while self._fill():
            pass
        body, self.buf = self.buf, b""
        return status, headers, body, "close"

    def closed_within(self, seconds):
        """True when the server ends the connection within `seconds` (no bytes expected)."""
        self.sock.settimeout(seconds)
        try:
            more = self._fill()
        except (socket.timeout, TimeoutError):
            return False
        finally:
            self.sock.settimeout(10)
        assert not more or not self.buf, f"unexpected bytes: {self.buf[:200]!r}"
        return not more

    def close(self):
        self.sock.close()


def request(path, version="1.1", connection=None, method="GET", body=b""):
    lines = [f"{method} {path} HTTP/{version}", "Host: 127.0.0.1"]
    if connection:
        lines.append(f"Connection: {connection}")
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return "\r\n".join(lines).encode() + b"\r\n\r\n" + body


@pytest.fixture(scope="module")
def server():
    with QuillonServer() as s:
        yield s


# What each answer kind is, and whether it lets the connection stay by itself.
KINDS = {
    "document": (dict(path="/Quillon.html"), 200, True),
    "404": (dict(path="/nothing.html"), 404, True),
    "redirect": (dict(path="/elsewhere.txt"), 302, None),  # decided below from the answer
    "rest": (dict(path=REST), 200, True),
    "error, unread body": (dict(path="/nothing.js", method="POST", body=b"x" * 3000), 404, True),
}
CLIENTS = {
    "1.1": ("1.1", None, True),
    "1.1 close": ("1.1", "close", False),
    "1.0": ("1.0", None, False),
    "1.0 keep-alive": ("1.0", "keep-alive", True),
}


@pytest.mark.parametrize("client", list(CLIENTS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_answers_are_delimited_and_kept_when_allowed(server, client, kind):
    version, connection, client_keeps = CLIENTS[client]
    args, status, kind_keeps = KINDS[kind]
    c = Conn(server.port)
    try:
        c.send(request(version=version, connection=connection, **args))
        got, headers, body, framing = c.answer()
        assert got == status, (got, headers, body[:200])
        assert framing in ("length", "chunked"), headers
        if kind == "rest":
            assert body == b'{"result":["cba"]}'
        if kind_keeps is None:
            kind_keeps = "close" not in headers.get("connection", "").lower()
        kept = client_keeps and kind_keeps
        assert ("close" in headers.get("connection", "").lower()) == (not kept), headers
        if not kept:
            assert c.closed_within(5)
            return
        assert not c.closed_within(0.3)
        # The same connection serves the next request.
        c.send(request(REST, version=version, connection=connection))
        assert c.answer()[2] == b'{"result":["cba"]}'
    finally:
        c.close()


def test_pipelined_requests_are_answered_in_order_once(server):
    c = Conn(server.port)
    try:
        c.send(request(REST) + request("/nothing.html") + request("/Quillon.js")
               + request("/datasnap/rest/TServerMethods1/EchoString/last", connection="close"))
        assert c.answer()[2] == b'{"result":["cba"]}'
        assert c.answer()[0] == 404
        status, headers, body, _ = c.answer()
        assert status == 200 and b"WebSocket" in body
        assert c.answer()[2] == b'{"result":["last"]}'
        assert c.closed_within(5)  # and nothing more
    finally:
        c.close()


def test_an_upgrade_follows_plain_requests_on_one_connection(server):
    c = Conn(server.port)
    try:
        c.send(request("/Quillon.html"))
        assert c.answer()[0] == 200
        c.send(request(REST))
        assert c.answer()[0] == 200
        key = base64.b64encode(os.urandom(16)).decode()
        c.send(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert c.answer()[0] == 101
        mask = os.urandom(4)
        payload = b"after two requests"
        c.send(bytes([0x81, 0x80 | len(payload)]) + mask +
               bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        frame = c._take(2)
        assert frame[0] == 0x81 and c._take(frame[1] & 0x7F) == payload
    finally:
        c.close()


def test_a_body_that_looks_like_a_request_is_never_answered_as_one(server):
    smuggled = request("/Quillon.html")
    c = Conn(server.port)
    try:
        # Unread by the server (a 404), whole or arriving after the answer: skipped either way.
        c.send(request("/nothing.js", method="POST", body=smuggled) + request("/nothing.html"))
        assert c.answer()[0] == 404
        assert c.answer()[0] == 404
        head = (f"POST /nothing.css HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Length: {len(smuggled)}\r\n\r\n").encode()
        c.send(head + smuggled[:5])
        time.sleep(0.2)
        c.send(smuggled[5:] + request("/nothing.html", connection="close"))
        assert c.answer()[0] == 404
        assert c.answer()[0] == 404
        assert c.closed_within(5)
    finally:
        c.close()


def test_kept_connections_count_against_the_limit():
    with QuillonServer("--max-connections", "2") as s:
        kept = [Conn(s.port), Conn(s.port)]
        for c in kept:
            c.send(request(REST))
            assert c.answer()[0] == 200
        third = Conn(s.port)
        third.send(request(REST))
        assert third.answer()[0] == 503
        third.close()
        kept.pop().close()
        # Its place is free once the server has seen it go.
        deadline = time.monotonic() + 10
        while True:
            c = Conn(s.port)
            c.send(request(REST))
            status = c.answer()[0]
            c.close()
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert status == 200
        kept[0].send(request(REST))
        assert kept[0].answer()[0] == 200  # the kept one was never dropped for it
        kept[0].close()


def logged_stems(log_dir):
    """cs-uri-stem of every line of the W3C logs in the folder, in order."""
    stems = []
    for name in sorted(glob.glob(os.path.join(log_dir, "*.log"))):
        with open(name, encoding="utf-8") as f:
            fields = []
            for line in f:
                if line.startswith("#Fields:"):
                    fields = line.split()[1:]
                elif not line.startswith("#") and line.strip():
                    stems.append(line.split()[fields.index("cs-uri-stem")])
    return stems


def new_connections(session, url):
    """Connections the session's pool for `url` has opened so far."""
    return session.get_adapter(url).poolmanager.connection_from_url(url).num_connections


def test_real_clients_reuse_one_connection(tmp_path):
    paths = ["/Quillon.html", REST, "/nothing.html", "/Quillon.js"]
    with QuillonServer("--log-file", str(tmp_path / "access.log")) as s:
        with requests.Session() as session:
            statuses = [session.get(s.base + path, timeout=10).status_code for path in paths]
            assert statuses == [200, 200, 404, 200]
            assert new_connections(session, s.base) == 1
        out = subprocess.run(["curl", "-sv", s.base + REST, s.base + "/Quillon.html"],
                             capture_output=True, text=True, timeout=30)
        assert '{"result":["cba"]}' in out.stdout
        assert "Re-using existing connection" in out.stderr, out.stderr
    # One log line per request, kept connection or not.
    assert logged_stems(str(tmp_path)) == paths + [REST, "/Quillon.html"]


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    stores = tmp_path_factory.mktemp("stores")
    env = dict(os.environ, QUILLON_CERT_STORES=str(stores))
    thumb = subprocess.run([CERT_TOOL, "--store", "KA", "127.0.0.1"], env=env,
                           capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    pem = str(stores / "KA" / f"{thumb}.pem")
    logs = tmp_path_factory.mktemp("tlslogs")
    with QuillonServer("--ssl", "--hash", thumb, "--cert-store", "KA",
                       "--log-file", str(logs / "access.log"), env=env) as s:
        yield s, pem, str(logs)


def test_over_tls_answers_are_delimited_pipelined_and_kept(tls):
    s, pem, logs = tls
    context = ssl.create_default_context(cafile=pem)
    c = Conn(s.port, context)
    try:
        c.send(request(REST) + request("/Quillon.html"))
        assert c.answer()[2] == b'{"result":["cba"]}'
        status, headers, body, framing = c.answer()
        assert status == 200 and framing == "length" and b"wss://" in body
        assert not c.closed_within(0.3)
        c.send(request("/nothing.html", connection="close"))
        assert c.answer()[0] == 404
        assert c.closed_within(5)
    finally:
        c.close()
    with requests.Session() as session:
        for _ in range(3):
            assert session.get(s.base + REST, verify=pem, timeout=10).json() == {"result": ["cba"]}
        assert new_connections(session, s.base) == 1
    out = subprocess.run(["curl", "-sv", "--cacert", pem, s.base + REST, s.base + "/Quillon.html"],
                         capture_output=True, text=True, timeout=30)
    assert '{"result":["cba"]}' in out.stdout and "wss://" in out.stdout
    assert "Re-using existing connection" in out.stderr, out.stderr
    expected = [REST, "/Quillon.html", "/nothing.html"] + [REST] * 3 + [REST, "/Quillon.html"]
    deadline = time.monotonic() + 10  # lines reach the file within the log's flush interval
    while logged_stems(logs) != expected and time.monotonic() < deadline:
        time.sleep(0.2)
    assert logged_stems(logs) == expected


def test_xhr_posts_share_one_connection_beside_their_event_stream():
    with QuillonServer("--sse") as s:
        stream = Conn(s.port)
        xhr = Conn(s.port)
        try:
            stream.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            while stream.buf.count(b"\r\n\r\n") < 4:  # head, retry, the id twice
                assert stream._fill(), stream.buf
            guid = stream.buf.split(b"data: ")[1].split(b"\r\n")[0].decode()
            stream.buf = b""
            for text in (b"first", b"second", b"third"):
                xhr.send(request(f"/lum/xhr/{guid}", method="POST", body=text))
                status, headers, _, framing = xhr.answer()
                assert status == 200 and framing == "length", headers
                while b"\r\n\r\n" not in stream.buf:
                    assert stream._fill(), stream.buf
                event, stream.buf = stream.buf.split(b"\r\n\r\n", 1)
                assert event == b"data: " + text
            assert not xhr.closed_within(0.3)
        finally:
            xhr.close()
            stream.close()
