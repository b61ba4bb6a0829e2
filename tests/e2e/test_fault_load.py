"""Attacks and load over loopback, each bounded in time and printing its figure (run with -s to
see them): slow request heads and slow bodies cut off by their time-outs while other clients are
served, a flood of upgrades with bad keys, compression bombs in both deflate extensions, clients
that stop reading, clients vanishing mid-frame, mid-body and mid-response, start and stop of the
server while 500 clients echo, and over TLS a handshake flood mixed with garbage instead of a
ClientHello and 2,000 idle wss connections. The checks are on behaviour only: the server stays
up, every well-formed client is answered within a generous bound, sockets are given back (the
server's file descriptors return to their count before), and the server exits cleanly (its
sanitizers report leaks at exit). Plain HTTP answers may close or keep their connection."""
import asyncio
import base64
import os
import resource
import select
import socket
import ssl
import struct
import subprocess
import threading
import time
import zlib

import pytest
import requests
import urllib3
import websockets

from quillon_host import CERT_TOOL, QuillonServer, free_port, raw_request
from ws_raw import read_frame, read_head

urllib3.disable_warnings(urllib3.exceptions.InsecureRequestWarning)

# Thousands of sockets on each side: the servers started here inherit the raised limit.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(_soft, min(_hard, 16384)), _hard))

TEST_BIN = os.environ.get("QUILLON_TEST_BIN", "")
ECHO_SERVER = os.path.join(TEST_BIN, "httpapi_echo_server")


def upgrade_head(port, key, extensions=None):
    head = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\n")
    if key is not None:
        head += f"Sec-WebSocket-Key: {key}\r\n"
    if extensions:
        head += f"Sec-WebSocket-Extensions: {extensions}\r\n"
    return (head + "Sec-WebSocket-Version: 13\r\n\r\n").encode()


def masked(b0, payload):
    """A masked client frame of any size, built here rather than by the code under test."""
    n = len(payload)
    if n < 126:
        head = bytes([b0, 0x80 | n])
    elif n < 65536:
        head = bytes([b0, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([b0, 0x80 | 127]) + struct.pack("!Q", n)
    key = os.urandom(4)
    mask = (key * (n // 4 + 1))[:n]
    return head + key + (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big")


def echo_once(url, text, ssl_context=None):
    async def go():
        async with websockets.connect(url, ssl=ssl_context, open_timeout=20) as ws:
            await ws.send(text)
            return await asyncio.wait_for(ws.recv(), 20)
    return asyncio.run(go())


# ---- slow request heads ----

def test_slowloris_is_cut_off_by_the_header_time_out_while_others_are_served():
    port_probe = socket.socket()
    port_probe.bind(("127.0.0.1", 0))
    port = port_probe.getsockname()[1]
    port_probe.close()
    proc = subprocess.Popen([ECHO_SERVER, "--port", str(port), "--header-wait", "3"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("listening"), proc.stderr.read()
        slow = []
        for _ in range(200):
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        start = time.monotonic()
        still_open = set(slow)
        cut = []
        served = 0
        while still_open and time.monotonic() - start < 25:
            for s in list(still_open):
                try:
                    s.sendall(b"X")  # a header byte now and then, never the end of the head
                except OSError:
                    still_open.discard(s)
                    cut.append(time.monotonic() - start)
            readable, _, _ = select.select(list(still_open), [], [], 0)
            for s in readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                # Closed, or answered with an error: either way the head was refused.
                assert data == b"" or data.startswith(b"HTTP/1.1 4"), data[:80]
                still_open.discard(s)
                cut.append(time.monotonic() - start)
            r = requests.get(f"http://127.0.0.1:{port}/ok?n={served}", timeout=10)
            assert r.status_code == 200 and f"path=/ok\nquery=?n={served}\n" in r.text
            served += 1
            time.sleep(0.3)
        print(f"\nslowloris: 200 slow heads, header time-out 3 s: {len(cut)} cut off between "
              f"{min(cut, default=0):.1f} and {max(cut, default=0):.1f} s, {served} other requests "
              f"answered meanwhile")
        assert not still_open, f"{len(still_open)} slow heads still open after 25 s"
        for s in slow:
            s.close()
        assert proc.poll() is None
    finally:
        proc.terminate()
        code = proc.wait(timeout=30)
    assert code == 0, proc.stderr.read()


# ---- upgrades with bad keys ----

BAD_KEYS = [
    None,                                            # no key at all
    "",                                              # empty
    "abc",                                           # not 16 bytes
    base64.b64encode(os.urandom(15)).decode(),       # 15 bytes
    base64.b64encode(os.urandom(17)).decode(),       # 17 bytes
    "!!!!!!!!!!!!!!!!!!!!!!==",                      # not base64
    "A" * 4000,                                      # long
]


def test_a_flood_of_upgrades_with_bad_keys_leaves_good_clients_served():
    with QuillonServer("--echo-binary") as server:
        answers = {}
        lock = threading.Lock()
        errors = []

        def flood(worker):
            try:
                for i in range(150):
                    key = BAD_KEYS[(worker + i) % len(BAD_KEYS)]
                    data = raw_request(server.port, upgrade_head(server.port, key), timeout=15,
                                       head_only=True)
                    status = data.split(b"\r\n", 1)[0]
                    with lock:
                        answers[status] = answers.get(status, 0) + 1
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=flood, args=(w,)) for w in range(8)]
        start = time.monotonic()
        for t in threads:
            t.start()
        good = 0
        while any(t.is_alive() for t in threads):
            assert echo_once(server.ws_url, f"good {good}") == f"good {good}"
            good += 1
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        print(f"\nbad keys: {sum(answers.values())} upgrades in {elapsed:.1f} s answered {answers}, "
              f"{good} good echoes meanwhile")
        assert not errors, errors[:3]
        assert sum(answers.values()) == 8 * 150
        # A key that is not a 16-byte nonce in Base64 is refused as a missing one is.
        assert answers == {b"HTTP/1.1 400 Bad Request": 8 * 150}, answers
        assert echo_once(server.ws_url, "after") == "after"


# ---- compression bombs ----

BOMB = 256 << 20  # inflates to 256 MiB, four times the default message limit


@pytest.mark.parametrize("flag,offer", [
    ("--permessage-deflate", "permessage-deflate"),
    ("--deflate-frame", "x-webkit-deflate-frame"),
])
def test_compression_bombs_are_cut_at_the_message_limit(flag, offer):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    bomb = b"".join(z.compress(chunk) for _ in range(BOMB >> 20)) + z.flush(zlib.Z_SYNC_FLUSH)
    bomb = bomb[:-4]
    with QuillonServer(flag, "--echo-binary", "--clean-disconnect") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=30) as sock:
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(upgrade_head(server.port, key, offer))
            head = read_head(sock).decode("latin-1")
            assert head.startswith("HTTP/1.1 101 ") and offer in head, head
            start = time.monotonic()
            try:
                sock.sendall(masked(0xC2, bomb))  # FIN, RSV1, binary
            except OSError:
                pass  # the server may close before it has read all of it
            try:
                b0, payload = read_frame(sock)
                answer = ("close", struct.unpack("!H", payload[:2])[0]) if b0 & 0x0F == 8 else ("frame", len(payload))
            except (AssertionError, OSError):
                answer = ("gone", None)
            elapsed = time.monotonic() - start
        print(f"\n{offer} bomb: {len(bomb)} bytes inflating to {BOMB >> 20} MiB answered {answer} "
              f"in {elapsed:.1f} s")
        assert answer == ("close", 1009)
        assert server.alive()
        assert echo_once(server.ws_url, "still here") == "still here"


# ---- TLS ----

@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    """A certificate for 127.0.0.1 in store LOAD: (flags, environment, client context)."""
    if not os.path.exists(CERT_TOOL):
        pytest.fail("quillon-cert was not built")
    stores = tmp_path_factory.mktemp("stores")
    env = dict(os.environ, QUILLON_CERT_STORES=str(stores))
    thumb = subprocess.run([CERT_TOOL, "--store", "LOAD", "127.0.0.1"], env=env,
                           capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    pem = str(stores / "LOAD" / f"{thumb}.pem")
    return ("--ssl", "--hash", thumb, "--cert-store", "LOAD"), env, ssl.create_default_context(cafile=pem)


@pytest.fixture(scope="module")
def tls(cert):
    flags, env, context = cert
    with QuillonServer(*flags, "--clean-disconnect", env=env) as server:
        yield server, context


def test_a_tls_handshake_flood_mixed_with_garbage(tls):
    server, context = tls
    counts = {"handshakes": 0, "garbage": 0}
    errors = []
    lock = threading.Lock()

    def flood(worker):
        try:
            for i in range(40):
                with socket.create_connection(("127.0.0.1", server.port), timeout=20) as raw:
                    if (worker + i) % 4 == 0:
                        # Garbage where a ClientHello belongs: closed, never answered with HTTP.
                        raw.sendall(os.urandom(200) if i % 2 else b"GET / HTTP/1.1\r\n\r\n")
                        # Random bytes that open like a long handshake record (0x16 0x03 ...)
                        # are held until the handshake time-out, as a slow ClientHello is.
                        raw.settimeout(5)
                        try:
                            data = raw.recv(4096)
                        except (ConnectionError, socket.timeout):
                            data = b""
                        assert not data.startswith(b"HTTP/"), data[:40]
                        kind = "garbage"
                    else:
                        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls_sock:
                            assert tls_sock.version() in ("TLSv1.2", "TLSv1.3")
                        kind = "handshakes"
                with lock:
                    counts[kind] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=flood, args=(w,)) for w in range(10)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    print(f"\ntls flood: {counts} in {elapsed:.1f} s")
    assert not errors, errors[:3]
    assert counts["handshakes"] + counts["garbage"] == 400
    assert server.alive()
    assert echo_once(server.ws_url, "after the flood", context) == "after the flood"


def test_two_thousand_idle_wss_connections(tls):
    """2,000 wss connections opened and left idle: a new client is echoed and idle ones still
    answer while all are open; all close with 1000, and the server gives their sockets back."""
    server, context = tls
    count = 2000
    fds_before = fd_count(server.proc.pid)

    async def scenario():
        gate = asyncio.Semaphore(40)

        async def open_one():
            async with gate:
                return await websockets.connect(server.ws_url, ssl=context, open_timeout=60,
                                                ping_interval=None)

        start = time.monotonic()
        conns = await asyncio.gather(*(open_one() for _ in range(count)))
        opened = time.monotonic() - start
        fds_open = fd_count(server.proc.pid)
        # While all of them stay open, a new client is echoed and a few idle ones still work.
        async with websockets.connect(server.ws_url, ssl=context) as ws:
            await ws.send("one more")
            assert await asyncio.wait_for(ws.recv(), 20) == "one more"
        for ws in (conns[0], conns[count // 2], conns[-1]):
            await ws.send("idle")
            assert await asyncio.wait_for(ws.recv(), 20) == "idle"
        start = time.monotonic()
        await asyncio.gather(*(ws.close() for ws in conns))
        closed = time.monotonic() - start
        codes = {}
        for ws in conns:
            codes[ws.close_code] = codes.get(ws.close_code, 0) + 1
        assert codes == {1000: count}, codes
        return opened, closed, fds_open

    opened, closed, fds_open = asyncio.run(asyncio.wait_for(scenario(), 300))
    fds_after = settle_fds(server.proc.pid, fds_before + 2)
    print(f"\nidle wss: {count} opened in {opened:.1f} s, closed in {closed:.1f} s; server file "
          f"descriptors {fds_before} before, {fds_open} open, {fds_after} after")
    assert fds_open >= count  # one socket each (the count before may include a kept one)
    assert fds_after <= fds_before + 2
    assert server.alive()


# ---- helpers for the cases below ----

WS_HOST = os.path.join(TEST_BIN, "ws_echo_host")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settle_fds(pid, ceiling, bound=30):
    """Waits (at most `bound` seconds) until the server holds no more than `ceiling` file
    descriptors; returns the last count."""
    deadline = time.monotonic() + bound
    count = fd_count(pid)
    while count > ceiling and time.monotonic() < deadline:
        time.sleep(0.5)
        count = fd_count(pid)
    return count


def vanish(sock, reset):
    """Gone without a goodbye: a plain FIN, or a reset (SO_LINGER 0) when `reset`."""
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def connect(port, timeout=20, rcvbuf=None, context=None):
    sock = socket.socket()
    sock.settimeout(timeout)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before the window is set
    sock.connect(("127.0.0.1", port))
    return context.wrap_socket(sock, server_hostname="127.0.0.1") if context else sock


def ws_open(port, extensions=None, timeout=20, rcvbuf=None, context=None):
    sock = connect(port, timeout, rcvbuf, context)
    sock.sendall(upgrade_head(port, base64.b64encode(os.urandom(16)).decode(), extensions))
    head = read_head(sock)
    assert head.startswith(b"HTTP/1.1 101 "), head[:80]
    if extensions:
        assert extensions.encode() in head, head
    return sock


class GoodClients:
    """A thread that keeps a well-formed client busy while an attack runs: a GET on a fresh
    connection and a WebSocket echo, each within a generous bound, with the slowest answer kept
    as the figure. Any failure is recorded and fails the test."""

    BOUND = 20  # seconds for one answer: liveness, not speed

    def __init__(self, port, ssl_context=None):
        self.port = port
        self.context = ssl_context
        self.scheme = "https" if ssl_context else "http"
        self.rounds = 0
        self.slowest = 0.0
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(3 * self.BOUND)
        return False

    def _run(self):
        while not self._stop.is_set():
            try:
                start = time.monotonic()
                # The certificate is checked by the WebSocket client below.
                r = requests.get(f"{self.scheme}://127.0.0.1:{self.port}/",
                                 timeout=self.BOUND, verify=not self.context)
                assert r.status_code == 200, (r.status_code, r.text[:80])
                text = f"good {self.rounds}"
                assert echo_once(f"{'wss' if self.context else 'ws'}://127.0.0.1:{self.port}/",
                                 text, self.context) == text
                self.slowest = max(self.slowest, time.monotonic() - start)
                self.rounds += 1
            except Exception as e:  # noqa: BLE001 - reported by check()
                self.errors.append(repr(e))
                return
            self._stop.wait(0.2)

    def check(self):
        assert not self.errors, self.errors[:3]
        assert self.rounds > 0, "no well-formed client was answered during the attack"


def start_ws_host(*flags):
    port_probe = socket.socket()
    port_probe.bind(("127.0.0.1", 0))
    port = port_probe.getsockname()[1]
    port_probe.close()
    proc = subprocess.Popen([WS_HOST, "--port", str(port), *flags], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("ready"), proc.stderr.read()
    return proc, port


def stop_ws_host(proc):
    proc.terminate()
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("ws_echo_host did not stop on SIGTERM")
    assert code == 0, proc.stderr.read()


# ---- slow request bodies ----

def test_slow_bodies_are_cut_off_by_the_entity_body_time_out_while_others_are_served():
    """Bodies trickled a few bytes at a time never arrive whole: the engine holds them (no
    worker waits on them) until the entity-body time-out cuts them. A declared length above
    what the engine holds goes up at once, where this host refuses it unread. Meanwhile GETs
    and WebSocket echoes are answered."""
    proc, port = start_ws_host("--entity-body", "3", "--threads", "4")
    slow = []
    try:
        with GoodClients(port) as good:
            for i in range(120):
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                kind = "large" if i % 12 == 11 else ("chunked" if i % 2 else "length")
                if kind == "chunked":
                    s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
                elif kind == "large":
                    s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n")
                else:
                    s.sendall(b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
                slow.append((s, kind))
            start = time.monotonic()
            still_open = {s: kind for s, kind in slow}
            ended = {"length": [], "chunked": [], "large": []}
            while still_open and time.monotonic() - start < 30:
                for s, kind in list(still_open.items()):
                    try:
                        s.sendall(b"1\r\nX\r\n" if kind == "chunked" else b"XXXXXXXX")
                    except OSError:
                        del still_open[s]
                        ended[kind].append(time.monotonic() - start)
                readable, _, _ = select.select(list(still_open), [], [], 0.3)
                for s in readable:
                    try:
                        data = s.recv(4096)
                    except OSError:
                        data = b""
                    # Closed, or refused with an error status: never a success.
                    assert data == b"" or data.startswith(b"HTTP/1.1 4"), data[:80]
                    ended[still_open.pop(s)].append(time.monotonic() - start)
            good.check()
        print(f"\nslow bodies: entity-body time-out 3 s; " + ", ".join(
            f"{len(t)} {kind} ended between {min(t, default=0):.1f} and {max(t, default=0):.1f} s"
            for kind, t in ended.items()) +
            f"; {good.rounds} GET+echo rounds meanwhile, slowest {good.slowest:.1f} s")
        assert not still_open, f"{len(still_open)} slow bodies still open after 30 s"
        # Held bodies end by the time-out, not before it.
        assert min(ended["length"] + ended["chunked"]) >= 2.0
        assert proc.poll() is None
    finally:
        for s, _ in slow:
            s.close()
        stop_ws_host(proc)


# ---- a client that stops reading ----

def server_for(transport, request, *flags):
    """quillon-server over plain TCP or TLS with these flags, and the client's TLS context."""
    if transport == "plain":
        return QuillonServer(*flags), None
    cert_flags, env, context = request.getfixturevalue("cert")
    return QuillonServer(*cert_flags, *flags, env=env), context


@pytest.mark.parametrize("transport", ["plain", "tls"])
def test_a_client_that_stops_reading_is_dropped_past_the_send_cap(transport, request):
    """Three clients send 256 KiB messages to be echoed and never read: each is dropped once
    the answers queued for it pass the per-connection cap (16 MiB), with a line on stderr,
    after it sent a bounded amount; others are echoed meanwhile and the server's memory stays
    bounded."""
    message = masked(0x82, os.urandom(256 << 10))
    budget = 256 << 20  # what a client would send if it were never dropped
    server, context = server_for(transport, request, "--echo-binary")
    with server:
        base_rss = rss_kib(server.proc.pid)
        sent = [0, 0, 0]
        outcome = [None, None, None]
        peak = [base_rss]

        def stop_reading(i):
            sock = ws_open(server.port, context=context)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
            sock.settimeout(30)
            start = time.monotonic()
            try:
                while sent[i] < budget and time.monotonic() - start < 90:
                    sock.sendall(message)
                    sent[i] += len(message)
                outcome[i] = "never dropped"
            except socket.timeout:
                outcome[i] = "stalled"  # the server stopped reading without dropping it
            except OSError:
                outcome[i] = ("dropped", time.monotonic() - start)
            finally:
                sock.close()

        with GoodClients(server.port, ssl_context=context) as good:
            threads = [threading.Thread(target=stop_reading, args=(i,)) for i in range(3)]
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                peak[0] = max(peak[0], rss_kib(server.proc.pid))
                time.sleep(0.2)
            for t in threads:
                t.join()
            good.check()
        # The line is written once the connection's lock is let go: give it a moment.
        deadline = time.monotonic() + 10
        while (drops := server.stderr().count("dropped: the peer does not read")) < 3 and \
                time.monotonic() < deadline:
            time.sleep(0.2)
        print(f"\n{transport} non-readers: {[o[0] if isinstance(o, tuple) else o for o in outcome]} after "
              f"{[round(s / 2**20) for s in sent]} MiB sent "
              f"({', '.join(f'{o[1]:.1f} s' for o in outcome if isinstance(o, tuple))}), "
              f"{drops} drop lines; server RSS {base_rss / 1024:.0f} MiB before, peak "
              f"{peak[0] / 1024:.0f} MiB; {good.rounds} GET+echo rounds meanwhile, slowest "
              f"{good.slowest:.1f} s")
        assert all(isinstance(o, tuple) and o[0] == "dropped" for o in outcome), outcome
        # Queue cap, socket buffers on both sides and the messages in flight: far below the budget.
        assert max(sent) < 96 << 20, sent
        # Three capped queues, and under ASan its quarantine of freed blocks (256 MiB): a queue
        # without a cap would hold all it was sent (3 x 256 MiB).
        assert peak[0] - base_rss < 640 << 10, (base_rss, peak[0])
        assert drops >= 3, server.stderr()[-2000:]
        assert echo_once(server.ws_url, "after", context) == "after"


# ---- clients that vanish ----

REVERSE = "/datasnap/rest/TServerMethods1/ReverseString"


def post_head(port, length=None):
    framing = f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked"
    return (f"POST {REVERSE} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\n{framing}\r\n\r\n").encode()


def deflated(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return (z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH))[:-4]


BIG_TEXT = "ab" * (128 << 10)  # a 256 KiB answer
BIG_POST = ('{"_parameters":["' + BIG_TEXT + '"]}').encode()

# (what is cut, WebSocket extension offered or None for plain HTTP, bytes sent, bytes read
# before vanishing). WebSocket cases upgrade first.
VANISH = [
    ("the upgrade head", None, lambda p: upgrade_head(p, "dGhlIHNhbXBsZSBub25jZQ==")[:40], 0),
    ("a frame header", "", lambda p: masked(0x82, b"x" * 1000)[:1], 0),
    ("a 64 KiB payload", "", lambda p: masked(0x82, bytes(65536))[:30000], 0),
    ("a fragmented message", "", lambda p: masked(0x01, b"a" * 100), 0),
    ("a compressed frame", "permessage-deflate",
     lambda p: masked(0xC2, deflated(os.urandom(20000)))[:9000], 0),
    ("a close frame", "", lambda p: masked(0x88, b"\x03\xe8bye")[:5], 0),
    ("a body the engine holds", None,
     lambda p: post_head(p, 100000) + b'{"_parameters":["' + b"x" * 1000, 0),
    ("a chunked body", None, lambda p: post_head(p) + b"400\r\n" + b"x" * 500, 0),
    ("a body past the engine's hold", None,
     lambda p: post_head(p, 4 << 20) + b'{"_parameters":["' + b"x" * 65536, 0),
    ("a large answer", None, lambda p: post_head(p, len(BIG_POST)) + BIG_POST, 4096),
    ("a large echo", "", lambda p: masked(0x82, os.urandom(6 << 20)), 4096),
]
# The answers above outgrow what the kernel buffers for a reader with a small receive buffer,
# so the server is still writing when the reader goes.


@pytest.mark.parametrize("transport", ["plain", "tls"])
def test_clients_vanishing_mid_frame_mid_body_and_mid_response(transport, request):
    """Every case in VANISH, with a FIN and with a reset, from six threads at once while a
    good client is served: the server stays up, answers others, and gives back every socket
    (file descriptors back to their start; LeakSanitizer checks the memory at exit). Over TLS
    the connection goes without a close_notify."""
    rounds = 2 if transport == "plain" else 1
    server, context = server_for(transport, request, "--echo-binary", "--permessage-deflate")
    with server:
        assert echo_once(server.ws_url, "warm", context) == "warm"
        time.sleep(1)
        fds_before = fd_count(server.proc.pid)
        counts = {name: 0 for name, *_ in VANISH}
        errors = []
        lock = threading.Lock()

        def attacker(worker):
            try:
                for _ in range(rounds):
                    for name, extension, data, read_first in VANISH:
                        for reset in (False, True):
                            rcvbuf = 8192 if read_first else None
                            if extension is None:
                                sock = connect(server.port, rcvbuf=rcvbuf, context=context)
                            else:
                                sock = ws_open(server.port, extension or None, rcvbuf=rcvbuf,
                                               context=context)
                            try:
                                sock.sendall(data(server.port))
                                got = b""
                                while len(got) < read_first:
                                    chunk = sock.recv(read_first - len(got))
                                    assert chunk, f"{name}: closed before answering"
                                    got += chunk
                            finally:
                                vanish(sock, reset)
                            with lock:
                                counts[name] += 1
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(f"worker {worker}, {name}, reset={reset}: {e!r}")

        start = time.monotonic()
        with GoodClients(server.port, ssl_context=context) as good:
            threads = [threading.Thread(target=attacker, args=(w,)) for w in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(240)
            good.check()
        elapsed = time.monotonic() - start
        assert not errors, errors[:3]
        assert not any(t.is_alive() for t in threads)
        assert server.alive()
        assert echo_once(server.ws_url, "after", context) == "after"
        fds_after = settle_fds(server.proc.pid, fds_before + 2)
        print(f"\n{transport} vanishing clients: {sum(counts.values())} connections in "
              f"{elapsed:.1f} s ({len(VANISH)} cases x FIN/reset x {6 * rounds}), "
              f"{good.rounds} GET+echo rounds meanwhile, "
              f"slowest {good.slowest:.1f} s; server file descriptors {fds_before} before, "
              f"{fds_after} after")
        assert fds_after <= fds_before + 2


# ---- start and stop under load ----

def test_start_and_stop_while_500_clients_echo():
    """500 clients keep echoing (and reconnecting) while quillon-server is started, stopped with
    SIGTERM and started again on the same port, twice: each stop exits 0 (no crash, no hang,
    LeakSanitizer clean) and every client is served again after the next start."""
    port = free_port()
    clients = 500
    figures = []

    async def scenario():
        state = {"connected": 0, "echoes": 0, "wrong": [], "stop": False}

        async def client(i):
            n = 0
            while not state["stop"]:
                try:
                    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=30,
                                                  ping_interval=None, close_timeout=5,
                                                  compression=None) as ws:
                        state["connected"] += 1
                        try:
                            while not state["stop"]:
                                text = f"{i}.{n}"
                                await ws.send(text)
                                answer = await asyncio.wait_for(ws.recv(), 30)
                                if answer != text:
                                    state["wrong"].append((text, answer))
                                state["echoes"] += 1
                                n += 1
                        finally:
                            state["connected"] -= 1
                except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                    await asyncio.sleep(0.5)

        async def wait_for(condition, bound):
            deadline = time.monotonic() + bound
            while not condition() and time.monotonic() < deadline:
                await asyncio.sleep(0.1)
            return condition()

        tasks = [asyncio.create_task(client(i)) for i in range(clients)]
        try:
            for round_ in range(2):
                start = time.monotonic()
                server = await asyncio.to_thread(QuillonServer, "--echo-binary", port=port)
                try:
                    assert await wait_for(lambda: state["connected"] == clients, 120), \
                        f"round {round_}: {state['connected']} of {clients} connected"
                    connected = time.monotonic() - start
                    echoes = state["echoes"]
                    await asyncio.sleep(3)
                    rate = (state["echoes"] - echoes) / 3
                    assert rate > 0, "no echo while all clients were connected"
                finally:
                    start = time.monotonic()
                    await asyncio.to_thread(server.stop, 60)  # exit 0 within 60 s
                stopped = time.monotonic() - start
                assert await wait_for(lambda: state["connected"] == 0, 30), \
                    f"round {round_}: {state['connected']} clients still connected after the stop"
                figures.append((connected, rate, stopped))
        finally:
            state["stop"] = True
            await asyncio.wait_for(asyncio.gather(*tasks), 60)
        assert not state["wrong"], state["wrong"][:3]

    asyncio.run(scenario())
    print("\nstart/stop with 500 echo clients: " + "; ".join(
        f"round {i + 1}: all connected {c:.1f} s after the start, {r:.0f} echoes/s, "
        f"stopped (exit 0) in {s:.1f} s" for i, (c, r, s) in enumerate(figures)))


# (a client stuck in some state when the server stops, the bytes that put it there)
STUCK = [
    ("a head never ended", lambda p, s: s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")),
    ("a body the engine holds", lambda p, s: s.sendall(post_head(p, 100000) + b'{"_parameters":["')),
    ("a 4 MiB body the application reads", lambda p, s: s.sendall(
        post_head(p, 4 << 20) + b'{"_parameters":["' + b"x" * 1000)),
    ("half a frame", lambda p, s: s.sendall(masked(0x82, bytes(100000))[:5000])),
    # 10 MiB of echoes queued for it, below the 16 MiB cap: the server is still flushing.
    ("no reading", lambda p, s: [s.sendall(masked(0x82, bytes(1 << 20))) for _ in range(10)]),
]


@pytest.mark.parametrize("transport", ["plain", "tls"])
def test_a_stop_with_clients_stuck_in_every_state_exits_cleanly(transport, request):
    """SIGTERM while clients sit in each STUCK state (three of each): quillon-server exits 0
    within 30 s, so nothing they held is left behind (LeakSanitizer). A client that does not
    read once kept its receive and disconnect wait pending past the stop, and the connection
    with them leaked."""
    server, context = server_for(transport, request, "--echo-binary")
    socks = []
    try:
        for name, put in STUCK:
            for _ in range(3):
                is_ws = name in ("half a frame", "no reading")
                sock = (ws_open(server.port, rcvbuf=8192, context=context) if is_ws else
                        connect(server.port, rcvbuf=8192, context=context))
                put(server.port, sock)
                socks.append(sock)
        time.sleep(1)
        assert server.alive()
        start = time.monotonic()
        server.stop(30)  # exit 0, LeakSanitizer clean
        print(f"\n{transport} stop with {len(socks)} stuck clients ({len(STUCK)} states): exit 0 in "
              f"{time.monotonic() - start:.1f} s")
    finally:
        for sock in socks:
            sock.close()
        if server.alive():
            server.proc.kill()
            server.proc.wait()
