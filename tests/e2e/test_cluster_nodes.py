"""Several nodes joined through a real Redis: broadcasts with channels, include and exclude
lists reach every matching client on every node exactly once, WriteData and XHR posts reach
a GUID on another node, a one-time session id issued at one node admits one upgrade at any
node, and a Redis that dies and comes back costs only what was sent while it was away. Nodes are the test-only cluster_host (its clients can call Broadcast and
WriteData) and quillon-server with --cluster."""
import asyncio
import json
import socket
import threading
import time

import pytest
import websockets

from cluster_env import ClusterHost, Redis, channel_key, cluster_server, node_key
from quillon_host import raw_request


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Client:
    """A WebSocket client that keeps every message it gets apart from command answers."""

    def __init__(self, ws):
        self.ws = ws
        self.got = []
        self.answers = asyncio.Queue()
        self.task = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, url):
        return cls(await websockets.connect(url, max_size=None))

    async def _read(self):
        try:
            async for m in self.ws:
                if m == "ok" or m.startswith("guid ") or m.startswith("write "):
                    await self.answers.put(m)
                else:
                    self.got.append(m)
        except websockets.ConnectionClosed:
            pass

    async def command(self, text):
        await self.ws.send(text)
        return await asyncio.wait_for(self.answers.get(), 20)

    async def guid(self):
        return (await self.command("guid"))[5:]

    async def close(self):
        await self.ws.close()
        await self.task


async def settle(clients, expected, timeout=20, quiet=1.0):
    """Waits until every client has at least what `expected` says, then a quiet second more
    so that a duplicate has time to show."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(len(c.got) >= expected.get(c, 0) for c in clients):
            break
        await asyncio.sleep(0.05)
    await asyncio.sleep(quiet)


@pytest.fixture
def redis():
    r = Redis()
    yield r
    r.stop()


@pytest.fixture
def nodes(redis):
    started = []
    try:
        for name in ("A", "B", "C"):
            started.append(ClusterHost(redis.url, name))
        for n in started:
            redis.wait_subscribers(node_key(n.name), 1)
        yield started
    finally:
        for n in started:
            n.stop()


def test_broadcast_reaches_each_matching_client_on_every_node_once(redis, nodes):
    a, b, c = nodes

    async def scenario():
        a1 = await Client.open(a.ws_url)
        b1, b2, b3 = [await Client.open(b.ws_url) for _ in range(3)]
        c1, c2, c3 = [await Client.open(c.ws_url) for _ in range(3)]
        everyone = [a1, b1, b2, b3, c1, c2, c3]
        for client, channels in ((a1, "news"), (b1, "news,sport"), (b2, "sport"),
                                 (c1, "NEWS"), (c2, "sport")):
            assert await client.command("sub " + channels) == "ok"
        # Each node listens to the channels its clients hold, and only to those.
        redis.wait_subscribers(channel_key("news"), 3)
        redis.wait_subscribers(channel_key("sport"), 2)
        assert redis.subscribers(channel_key("weather")) == 0
        c2_guid, a1_guid, c3_guid = await c2.guid(), await a1.guid(), await c3.guid()

        # Two channels, one exclusion: b1 holds both and still gets it once.
        assert await a1.command(f"bc news,sport||{c2_guid}||m1") == "ok"
        expected = {a1: 1, b1: 1, b2: 1, c1: 1}
        await settle(everyone, expected)
        for client in everyone:
            assert client.got == ["m1"] * expected.get(client, 0), everyone.index(client)

        # No channel, an include list naming clients on two other nodes (letter case aside).
        assert await b3.command(f"bc |||{a1_guid.lower()},{c3_guid}|m2") == "ok"
        await settle(everyone, {a1: 2, c3: 1})
        assert a1.got == ["m1", "m2"] and c3.got == ["m2"]
        for client in (b1, b2, b3, c1, c2):
            assert "m2" not in client.got

        # A sub-protocol none of these clients speaks reaches nobody.
        assert await a1.command("bc news|chat|||m3") == "ok"
        await settle(everyone, {}, quiet=1.0)
        assert all("m3" not in x.got for x in everyone)

        # A client that leaves its last channel takes its node off it.
        for x in everyone:
            await x.close()
        redis.wait_subscribers(channel_key("news"), 0)
        redis.wait_subscribers(channel_key("sport"), 0)

    run(scenario())


def test_write_data_to_a_guid_on_another_node(redis, nodes):
    a, b, c = nodes

    async def scenario():
        a1, c1 = await Client.open(a.ws_url), await Client.open(c.ws_url)
        c1_guid = await c1.guid()
        assert await a1.command(f"write {c1_guid}|to c1") == "write 1"
        assert await a1.command(f"write {'0' * 32}|nobody") == "write 0"
        await settle([c1], {c1: 1})
        assert c1.got == ["to c1"]
        await c1.close()
        # Once the connection is gone its GUID leads nowhere.
        deadline = time.monotonic() + 20
        while await a1.command(f"write {c1_guid}|late") != "write 0":
            assert time.monotonic() < deadline
            await asyncio.sleep(0.1)
        await a1.close()

    run(scenario())


def read_event(sock_file):
    """The data of the next server-sent event."""
    data = []
    while True:
        line = sock_file.readline()
        assert line, "stream ended"
        line = line.rstrip(b"\r\n")
        if not line:
            if data:
                return b"\n".join(data).decode()
            continue
        if line.startswith(b"data:"):
            data.append(line[5:].lstrip())


def test_xhr_post_reaches_its_stream_on_another_node(redis):
    # quillon-server echoes what a client posts: the echo comes back on the stream at A
    # although the post went to B.
    with cluster_server(redis, "A", "--sse") as a, cluster_server(redis, "B", "--sse") as b:
        redis.wait_subscribers(node_key("A"), 1)
        redis.wait_subscribers(node_key("B"), 1)
        with socket.create_connection(("127.0.0.1", a.port), timeout=20) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
            f = s.makefile("rb")
            while f.readline() not in (b"\r\n", b""):
                pass
            guid = read_event(f)  # announced twice, after the retry time (not a data line)
            assert len(guid) == 32 and read_event(f) == guid
            body = "across nodes"
            post = (f"POST /lum/xhr/{guid} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                    f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}")
            with socket.create_connection(("127.0.0.1", b.port), timeout=20) as p:
                p.sendall(post.encode())
                answer = p.recv(4096)
            assert answer.startswith(b"HTTP/1.1 200"), answer
            assert read_event(f) == body
        # A post for a stream no node has is still refused.
        with socket.create_connection(("127.0.0.1", b.port), timeout=20) as p:
            p.sendall(f"POST /lum/xhr/{'0' * 32} HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
                      "Connection: close\r\n\r\nx".encode())
            assert p.recv(4096).startswith(b"HTTP/1.1 404")


def test_publish_message_of_quillon_server_across_nodes(redis):
    with cluster_server(redis, "A") as a, cluster_server(redis, "B") as b:
        async def scenario():
            pa, pb, other = (await websockets.connect(a.ws_url), await websockets.connect(b.ws_url),
                             await websockets.connect(b.ws_url))
            for ws in (pa, pb):
                await ws.send(json.dumps({"lum": "subscribe", "channels": "room"}))
            redis.wait_subscribers(channel_key("room"), 2)
            await pa.send(json.dumps({"lum": "publish", "channel": "room", "text": "hi all"}))
            # The sender (subscribed) and the subscriber on B get it; the other client does not.
            assert await asyncio.wait_for(pa.recv(), 20) == "hi all"
            assert await asyncio.wait_for(pb.recv(), 20) == "hi all"
            await other.send("echo")
            assert await asyncio.wait_for(other.recv(), 20) == "echo"
            for ws in (pa, pb):
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(ws.recv(), 1.0)
            for ws in (pa, pb, other):
                await ws.close()

        run(scenario())


def test_redis_killed_and_restarted(redis, nodes):
    a, b, _ = nodes

    async def scenario():
        a1, b1 = await Client.open(a.ws_url), await Client.open(b.ws_url)
        for x in (a1, b1):
            assert await x.command("sub room") == "ok"
        redis.wait_subscribers(channel_key("room"), 2)
        b1_guid = await b1.guid()

        redis.kill()
        # Local delivery goes on; what crosses nodes meanwhile is lost, not queued.
        assert await a1.command("bc room||||while down") == "ok"
        await settle([a1], {a1: 1})
        assert a1.got == ["while down"]
        assert await a1.command(f"write {b1_guid}|lost") == "write 0"

        redis.start()
        redis.wait_subscribers(channel_key("room"), 2)
        # The restarted Redis knows the GUIDs again (each node re-registers its own).
        deadline = time.monotonic() + 20
        while redis.cli("GET", f"quillon:0:g:{b1_guid.upper()}") != "B":
            assert time.monotonic() < deadline
            await asyncio.sleep(0.1)
        assert await a1.command("bc room||||after") == "ok"
        assert await a1.command(f"write {b1_guid}|direct") == "write 1"
        await settle([a1, b1], {a1: 2, b1: 2})
        assert a1.got == ["while down", "after"]
        assert b1.got == ["after", "direct"]
        await a1.close()
        await b1.close()

    run(scenario())
    for n in (a, b):
        assert "lost the link to redis" in n.stderr()
        assert n.stderr().count("linked to redis") == 2


@pytest.mark.parametrize("flags", [["--cluster", "http://127.0.0.1:6379"],
                                   ["--cluster", "redis://127.0.0.1:99999"],
                                   ["--cluster"],
                                   ["--node-name", "two words"]])
def test_cluster_flags_refuse_bad_values(flags):
    import subprocess
    from quillon_host import SERVER
    r = subprocess.run([SERVER, *flags], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2, (flags, r.stderr)


UPGRADE = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def upgrade_status(port, path):
    head = raw_request(port, UPGRADE.format(path=path), head_only=True)
    return int(head.split(b" ", 2)[1])


def session_id(port):
    answer = raw_request(port, "GET /lum/req/auth/session/alice/Secret1 HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), answer
    return body.split(b"\r\n")[0].decode()


def test_session_id_issued_at_one_node_admits_one_upgrade_anywhere(redis):
    flags = ("--auth", "--auth-user", "alice=Secret1")
    with cluster_server(redis, "A", *flags) as a, cluster_server(redis, "B", *flags) as b, \
            cluster_server(redis, "C", *flags) as c:
        for n in "ABC":
            redis.wait_subscribers(node_key(n), 1)
        sid = session_id(a.port)
        assert upgrade_status(b.port, f"/lum/auth/session/{sid}") == 101
        assert upgrade_status(c.port, f"/lum/auth/session/{sid}") == 404
        assert upgrade_status(a.port, f"/lum/auth/session/{sid}") == 404

        # Presented at two nodes at once, eight times: exactly one upgrade.
        sid = session_id(c.port)
        results = []
        lock = threading.Lock()

        def attempt(port):
            status = upgrade_status(port, f"/lum/auth/session/{sid}")
            with lock:
                results.append(status)

        threads = [threading.Thread(target=attempt, args=((a.port, b.port)[i % 2],))
                   for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert sorted(results) == [101] + [404] * 7

        # The id carries its expiry in Redis.
        sid = session_id(b.port)
        ttl = int(redis.cli("TTL", f"quillon:0:s:{sid}"))
        assert 0 < ttl <= 3600

        # Issued while Redis is away, an id stays with its node: one upgrade there, none
        # elsewhere (no node can confirm it is unused).
        redis.kill()
        local = session_id(a.port)
        assert upgrade_status(b.port, f"/lum/auth/session/{local}") == 404
        assert upgrade_status(a.port, f"/lum/auth/session/{local}") == 101
        assert upgrade_status(a.port, f"/lum/auth/session/{local}") == 404
        redis.start()
