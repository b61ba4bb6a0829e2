#!/usr/bin/env bash
# Cross-node broadcast (two nodes joined through a local Redis) against the same broadcast on
# one node: starts redis-server on a loopback port, runs bench/cluster_broadcast ROUNDS times
# (process pinned to CPU 0, Redis to CPU 1) and prints the medians and the ratios as a table.
#   bench/cluster_broadcast.sh [BUILD_DIR (default build/release)] [ROUNDS (default 3)]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROUNDS=${2:-3}
BIN=$BUILD/bin/cluster_broadcast
[ -x "$BIN" ] || { echo "no $BIN: cmake --build --preset release --target cluster_broadcast" >&2; exit 1; }
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
WORK=$(mktemp -d)
taskset -c 1 redis-server --port "$PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" >/dev/null &
REDIS=$!
trap 'kill $REDIS 2>/dev/null; wait $REDIS 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 100); do [ "$(redis-cli -p "$PORT" PING 2>/dev/null)" = PONG ] && break; sleep 0.1; done
for r in $(seq "$ROUNDS"); do
  taskset -c 0 "$BIN" --redis "redis://127.0.0.1:$PORT" "${@:3}" >>"$WORK/results.jsonl"
  echo "round $r done" >&2
done
python3 - "$WORK/results.jsonl" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
assert all(r["complete"] for r in rows), "a burst did not complete"
def med(mode, n, key, sub=None):
    v = [r[key][sub] if sub else r[key] for r in rows if r["mode"] == mode and r["subscribers"] == n]
    return statistics.median(v)
print("| subscribers | one node publishes/s | cross-node publishes/s | ratio | one node latency µs median (p99) | cross-node latency µs median (p99) | ratio (median) |")
print("|---|---|---|---|---|---|---|")
for n in sorted({r["subscribers"] for r in rows}):
    s, c = med("single", n, "publishes_per_s"), med("cross", n, "publishes_per_s")
    ls, lc = med("single", n, "latency_us", "median"), med("cross", n, "latency_us", "median")
    ps, pc = med("single", n, "latency_us", "p99"), med("cross", n, "latency_us", "p99")
    print(f"| {n:,} | {s:,.0f} | {c:,.0f} | {c/s:.2f} | {ls:,.0f} ({ps:,.0f}) | {lc:,.0f} ({pc:,.0f}) | {lc/ls:.2f} |")
PY
