"""Processes of a cluster for the e2e tests, all on loopback and free ports: a Redis server
(Debian's redis-server, no persistence), nodes (the test-only cluster_host or quillon-server
with --cluster) and HAProxy in front of them. Every start waits a bounded time; every stop
checks the exit status (the dev build's sanitizers make a leak or crash a non-zero exit)."""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

from quillon_host import QuillonServer, free_port

TEST_BIN = os.environ.get("QUILLON_TEST_BIN", os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "build", "dev", "tests"))
SOURCE = os.environ.get("QUILLON_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
CLUSTER_HOST = os.path.join(TEST_BIN, "cluster_host")


def wait_port(port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on port {port} after {timeout} s")


class Redis:
    def __init__(self, port=None):
        self.port = port or free_port()
        self.dir = tempfile.TemporaryDirectory()
        self.proc = None
        self.start()

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir.name, "--protected-mode", "no"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.cli("PING", check=False) == "PONG":
                return
            time.sleep(0.05)
        raise AssertionError("redis-server did not answer PING")

    def cli(self, *args, check=True):
        r = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True,
                           text=True, timeout=10)
        if check:
            assert r.returncode == 0, r.stderr
        return r.stdout.strip()

    def subscribers(self, channel):
        """How many connections (nodes) listen to a channel."""
        out = self.cli("PUBSUB", "NUMSUB", channel).split("\n")
        return int(out[1]) if len(out) > 1 else 0

    def wait_subscribers(self, channel, count, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.subscribers(channel) == count:
                return
            time.sleep(0.05)
        raise AssertionError(f"{channel}: {self.subscribers(channel)} subscribers, not {count}")

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.dir.cleanup()


class ClusterHost:
    """One cluster_host node."""

    def __init__(self, redis_url, name):
        self.name = name
        self.port = free_port()
        self._stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([CLUSTER_HOST, str(self.port), redis_url, name],
                                     stdout=subprocess.PIPE, stderr=self._stderr, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("ready"), (line, self.stderr())

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def stderr(self):
        self._stderr.seek(0)
        return self._stderr.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError(f"node {self.name} did not stop: {self.stderr()}")
            self.proc.stdout.close()
            assert code == 0, f"node {self.name} exited {code}: {self.stderr()}"


def channel_key(channel, db=0):
    return f"quillon:{db}:c:{channel.lower()}"


def node_key(name, db=0):
    return f"quillon:{db}:n:{name}"


def cluster_server(redis, name, *flags):
    """quillon-server as a node of the cluster."""
    return QuillonServer("--cluster", redis.url, "--node-name", name, *flags)


class HAProxy:
    """HAProxy with deploy/haproxy.cfg in front of the given node ports."""

    def __init__(self, node_ports):
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory()
        cfg = os.path.join(self.dir.name, "haproxy.cfg")
        servers = "".join(f"    server node{i} 127.0.0.1:{p}\n" for i, p in enumerate(node_ports))
        with open(os.path.join(SOURCE, "deploy", "haproxy.cfg")) as f:
            text = f.read()
        assert "bind 127.0.0.1:8000" in text
        text = text.replace("bind 127.0.0.1:8000", f"bind 127.0.0.1:{self.port}")
        text = re.sub(r"(    # NODES begin\n).*?(    # NODES end\n)", lambda m: m.group(1) + servers + m.group(2),
                      text, flags=re.S)
        with open(cfg, "w") as f:
            f.write(text)
        self._stderr = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                     stderr=self._stderr)
        try:
            wait_port(self.port)
        except AssertionError:
            self._stderr.seek(0)
            raise AssertionError("haproxy did not start: " + self._stderr.read())

    @property
    def ws_url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.dir.cleanup()
