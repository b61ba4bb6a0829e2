#!/usr/bin/env bash
# Starts a cluster to try on this machine: a Redis server, N quillon-server nodes joined
# through it and HAProxy in front of them, all on loopback. Ctrl-C stops everything.
#
#   scripts/cluster.sh [N]            # N nodes (default 3)
#
# Ports: FRONT_PORT (default 8000) for HAProxy, REDIS_PORT (6390), nodes from NODE_PORT
# (5421) upwards. Binaries from QUILLON_BIN (default build/release/bin); extra node flags in
# QUILLON_FLAGS (for example "--sse --permessage-deflate").
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-3}
[[ "$N" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/cluster.sh [N]" >&2; exit 2; }
FRONT_PORT=${FRONT_PORT:-8000}
REDIS_PORT=${REDIS_PORT:-6390}
NODE_PORT=${NODE_PORT:-5421}
BIN=${QUILLON_BIN:-build/release/bin}
[ -x "$BIN/quillon-server" ] || { echo "no $BIN/quillon-server: build the release preset first" >&2; exit 1; }
for tool in redis-server redis-cli haproxy; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps.sh" >&2; exit 1; }
done

WORK=$(mktemp -d)
PIDS=()
stop() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap stop EXIT
trap 'exit 0' INT TERM

redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" \
  >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  [ "$(redis-cli -p "$REDIS_PORT" PING 2>/dev/null)" = PONG ] && break
  sleep 0.1
done

servers=""
for i in $(seq "$N"); do
  port=$((NODE_PORT + i - 1))
  # shellcheck disable=SC2086
  "$BIN/quillon-server" --port "$port" --cluster "redis://127.0.0.1:$REDIS_PORT" \
    --node-name "node$i" ${QUILLON_FLAGS:-} >"$WORK/node$i.out" 2>"$WORK/node$i.err" &
  PIDS+=($!)
  servers+="    server node$i 127.0.0.1:$port"$'\n'
done

# HAProxy starts once every node listens, so none begins marked down.
for i in $(seq "$N"); do
  port=$((NODE_PORT + i - 1))
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

awk -v servers="$servers" -v front="$FRONT_PORT" '
  /# NODES begin/ { print; printf "%s", servers; skip = 1; next }
  /# NODES end/ { skip = 0 }
  skip { next }
  { sub(/bind 127\.0\.0\.1:8000/, "bind 127.0.0.1:" front); print }
' deploy/haproxy.cfg >"$WORK/haproxy.cfg"
haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
PIDS+=($!)

for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$FRONT_PORT") 2>/dev/null && break
  sleep 0.1
done
echo "redis  redis://127.0.0.1:$REDIS_PORT"
for i in $(seq "$N"); do echo "node$i  http://127.0.0.1:$((NODE_PORT + i - 1))/  (stderr: $WORK/node$i.err)"; done
echo "front  http://127.0.0.1:$FRONT_PORT/   test page: http://127.0.0.1:$FRONT_PORT/Quillon.html"
echo "Ctrl-C stops everything."
wait
