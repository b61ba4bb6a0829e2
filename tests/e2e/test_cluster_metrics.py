"""quillon-server --metrics scraped by Debian's real Prometheus (a config written here, a
bounded run): after known traffic the values read back through Prometheus's HTTP API are the
ones the traffic makes, and Prometheus finds nothing wrong with the exposition."""
import asyncio
import json
import os
import subprocess
import tempfile
import time
import urllib.parse

import requests
import websockets

from cluster_env import Redis, channel_key, cluster_server, wait_port
from quillon_host import free_port


class Prometheus:
    def __init__(self, target_port):
        self.port = free_port()
        self.dir = tempfile.TemporaryDirectory()
        cfg = os.path.join(self.dir.name, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillon
    metrics_path: /lum/metrics
    static_configs:
      - targets: ['127.0.0.1:{target_port}']
""")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={cfg}", f"--storage.tsdb.path={self.dir.name}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, 60)

    def query(self, expr):
        r = requests.get(f"http://127.0.0.1:{self.port}/api/v1/query",
                         params={"query": expr}, timeout=10).json()
        assert r["status"] == "success", r
        return {json.dumps(s["metric"], sort_keys=True): float(s["value"][1])
                for s in r["data"]["result"]}

    def wait_value(self, expr, expected, timeout=60):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            values = list(self.query(expr).values())
            last = values
            if values and values[0] == expected:
                return
            time.sleep(0.5)
        raise AssertionError(f"{expr}: {last}, expected {expected}; targets: {self.targets()}")

    def targets(self):
        return requests.get(f"http://127.0.0.1:{self.port}/api/v1/targets", timeout=10).json()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.dir.cleanup()


def test_prometheus_scrapes_what_the_traffic_made():
    redis = Redis()
    try:
        with cluster_server(redis, "A", "--metrics") as a, cluster_server(redis, "B") as b:
            prometheus = Prometheus(a.port)
            try:
                async def traffic():
                    ws = await websockets.connect(a.ws_url)
                    for text in ("abc", "hello", "0123456789"):
                        await ws.send(text)
                        assert await asyncio.wait_for(ws.recv(), 20) == text
                    await ws.close()
                    # A subscriber on the other node makes the next publication cross.
                    other = await websockets.connect(b.ws_url)
                    await other.send(json.dumps({"lum": "subscribe", "channels": "m"}))
                    redis.wait_subscribers(channel_key("m"), 1)
                    pub = await websockets.connect(a.ws_url)
                    await pub.send(json.dumps({"lum": "publish", "channel": "m", "text": "x"}))
                    assert await asyncio.wait_for(other.recv(), 20) == "x"
                    await pub.close()
                    await other.close()

                asyncio.run(asyncio.wait_for(traffic(), 60))
                assert requests.get(a.base + "/test", timeout=10).status_code == 200
                requests.get(a.base + "/no/such/page", timeout=10, allow_redirects=False)

                prometheus.wait_value('up{job="quillon"}', 1)
                # Three echoed texts plus the publish message.
                prometheus.wait_value("quillon_messages_received_total", 4)
                prometheus.wait_value("quillon_messages_sent_total", 3)
                assert prometheus.query("quillon_received_bytes_total") and \
                    list(prometheus.query("quillon_received_bytes_total").values())[0] == \
                    3 + 5 + 10 + len(json.dumps({"lum": "publish", "channel": "m", "text": "x"}))
                prometheus.wait_value("quillon_sent_bytes_total", 18)
                prometheus.wait_value("quillon_handshakes_total", 2)
                prometheus.wait_value('quillon_close_codes_total{code="1000"}', 2)
                prometheus.wait_value('quillon_connections{transport="websocket"}', 0)
                # /test and every scrape so far are 200 answers; the unknown page is redirected.
                prometheus.wait_value('quillon_http_responses_total{status="200"} >= bool 2', 1)
                assert list(prometheus.query(
                    'sum(quillon_http_responses_total{status=~"3.."})').values()) == [1.0]
                # /test, the redirect and the scrapes themselves.
                count = list(prometheus.query("quillon_http_request_duration_seconds_count").values())
                assert count and count[0] >= 2
                assert list(prometheus.query(
                    'quillon_http_request_duration_seconds_bucket{le="+Inf"}').values()) == count
                prometheus.wait_value("quillon_cluster_published_total", 1)
                prometheus.wait_value("quillon_cluster_redis_up", 1)
                # Prometheus parsed every scrape.
                active = prometheus.targets()["data"]["activeTargets"]
                assert [t["lastError"] for t in active] == [""]
            finally:
                prometheus.stop()
            # The node without --metrics has no such page.
            r = requests.get(b.base + "/lum/metrics", timeout=10, allow_redirects=False)
            assert r.status_code != 200 or "quillon_" not in r.text
    finally:
        redis.stop()
