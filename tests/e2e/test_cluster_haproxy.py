"""quillon-server nodes behind HAProxy (deploy/haproxy.cfg) joined through Redis: a node killed
while its clients echo sends them through the front to the others, and afterwards a message
published to everyone's channel reaches every client exactly once. scripts/cluster.sh starts
a cluster a user can try."""
import asyncio
import json
import os
import signal
import subprocess
import threading
import time

import websockets

from cluster_env import SOURCE, HAProxy, Redis, channel_key, cluster_server, wait_port
from quillon_host import BIN, free_port

CLIENTS = 9
ECHOES = 20


def run(coro, timeout=180):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class EchoClient:
    def __init__(self, url, n):
        self.url, self.n = url, n
        self.ws = None
        self.published = []
        self.echoes = asyncio.Queue()
        self.reconnects = 0

    async def connect(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                self.ws = await websockets.connect(self.url)
                await self.ws.send(json.dumps({"lum": "subscribe", "channels": "room"}))
                # The echo of a probe says the subscription was handled before it.
                await self.ws.send(f"probe {self.n}")
                self.reader = asyncio.ensure_future(self.read(self.ws))
                await asyncio.wait_for(self.echoes.get(), 20)
                return
            except (OSError, websockets.WebSocketException, asyncio.TimeoutError):
                assert time.monotonic() < deadline, f"client {self.n} cannot reconnect"
                await asyncio.sleep(0.2)

    async def read(self, ws):
        try:
            async for m in ws:
                if m.startswith("published"):
                    self.published.append(m)
                else:
                    await self.echoes.put(m)
        except websockets.ConnectionClosed:
            pass
        await self.echoes.put(None)

    async def echo_loop(self):
        k = 0
        while k < ECHOES:
            text = f"echo {self.n} {k}"
            try:
                await self.ws.send(text)
                got = await asyncio.wait_for(self.echoes.get(), 20)
            except websockets.ConnectionClosed:
                got = None
            if got is None:
                # Its node went away: through the front again, to a live node.
                self.reconnects += 1
                while not self.echoes.empty():
                    self.echoes.get_nowait()
                await self.connect()
                continue
            assert got == text, (got, text)
            k += 1
            await asyncio.sleep(0.02)


def test_node_killed_while_clients_echo():
    redis = Redis()
    nodes = []
    proxy = None
    try:
        nodes = [cluster_server(redis, name) for name in ("A", "B", "C")]
        proxy = HAProxy([n.port for n in nodes])

        async def scenario():
            clients = [EchoClient(proxy.ws_url, i) for i in range(CLIENTS)]
            for c in clients:
                await c.connect()
            # leastconn spread them: every node holds the channel.
            redis.wait_subscribers(channel_key("room"), 3)
            loops = [asyncio.ensure_future(c.echo_loop()) for c in clients]
            await asyncio.sleep(0.3)
            nodes[2].proc.kill()
            await asyncio.gather(*loops)
            assert sum(c.reconnects for c in clients) >= 1
            redis.wait_subscribers(channel_key("room"), 2)
            await clients[0].ws.send(json.dumps(
                {"lum": "publish", "channel": "room", "text": "published once"}))
            deadline = time.monotonic() + 20
            while not all(c.published for c in clients) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.sleep(1.0)  # room for a duplicate to show
            assert [c.published for c in clients] == [["published once"]] * CLIENTS
            for c in clients:
                await c.ws.close()

        run(scenario())
        nodes[2].proc.wait(timeout=10)
        nodes[2].proc.stdout.close()
        for n in nodes[:2]:
            n.stop()
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                n.proc.kill()
                n.proc.wait()
        if proxy:
            proxy.stop()
        redis.stop()


def test_cluster_script_starts_a_cluster_behind_the_front():
    front, redis_port, node_port = free_port(), free_port(), free_port()
    env = dict(os.environ, QUILLON_BIN=BIN, FRONT_PORT=str(front), REDIS_PORT=str(redis_port),
               NODE_PORT=str(node_port))
    # Two nodes on consecutive ports from a free one; the second is free in practice.
    proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "cluster.sh"), "2"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stdout.readline() for _ in range(5)),
                              daemon=True)
    reader.start()
    try:
        # The script says where everything is once the front answers.
        reader.join(60)
        assert len(lines) == 5 and lines[-1].startswith("Ctrl-C"), lines
        assert lines[3].startswith(f"front  http://127.0.0.1:{front}/"), lines
        for port in (front, node_port, node_port + 1):
            wait_port(port, 5)

        async def scenario():
            a = await websockets.connect(f"ws://127.0.0.1:{front}/")
            b = await websockets.connect(f"ws://127.0.0.1:{front}/")
            for ws in (a, b):
                await ws.send(json.dumps({"lum": "subscribe", "channels": "x"}))
                await ws.send("ready")
                assert await asyncio.wait_for(ws.recv(), 20) == "ready"
            # The front may put both on one node or on two: either way both get it once.
            deadline = time.monotonic() + 20
            while subprocess.run(["redis-cli", "-p", str(redis_port), "PUBSUB", "NUMSUB",
                                  channel_key("x")], capture_output=True, text=True
                                 ).stdout.split()[1] == "0":
                assert time.monotonic() < deadline
                await asyncio.sleep(0.1)
            await a.send(json.dumps({"lum": "publish", "channel": "x", "text": "via front"}))
            assert await asyncio.wait_for(a.recv(), 20) == "via front"
            assert await asyncio.wait_for(b.recv(), 20) == "via front"
            await a.send("after")
            assert await asyncio.wait_for(a.recv(), 20) == "after"
            await a.close()
            await b.close()

        run(scenario(), timeout=90)
    finally:
        os.kill(proc.pid, signal.SIGINT)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            raise
    # Ctrl-C on the script stops every process it started.
    assert proc.returncode == 0, out
    assert subprocess.run(["redis-cli", "-p", str(redis_port), "PING"], capture_output=True,
                          text=True).stdout.strip() != "PONG"
