#!/usr/bin/env bash
# Load test of the ingest endpoint's admission path against nginx on the same
# machine in the same run: wrk, 1 thread, 64 connections, 10 s per workload,
# 300-byte JSON POSTs on 127.0.0.1.
#
#   bench/http_bench.sh            # uses build/release/velkor-agent
#   VELKOR_BIN=path/to/velkor-agent DURATION=5s bench/http_bench.sh
#
# Workloads: nginx "return 200" (the ceiling), the agent's POST /health, and a
# refused path (404 before any routing table exists).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${VELKOR_BIN:-build/release/velkor-agent}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
[ -x "$BIN" ] || { echo "missing $BIN (run: make build)" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/velkor-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/health" && return 0; sleep 0.05; done
  echo "server on port $1 did not come up" >&2; exit 1
}

body=$(python3 -c 'import json; print(json.dumps({"timestamp":"2026-01-01T00:00:00Z","level":"info","service":"checkout","message":"x"*180,"user":"u-1234"}))' | head -c 300)
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

# nginx: own prefix and configuration, unprivileged port.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"status": "ok"}'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

agent_port=$(free_port)
mkdir -p "$work/agent"
(cd "$work/agent" && exec env -i PATH="$PATH" VELKOR_AGENT_API_KEY=bench-key VELKOR_PORT="$agent_port" \
  VELKOR_API_URL="http://127.0.0.1:$(free_port)" DLQ_DIR="$work/agent/dlq" \
  "$OLDPWD/$BIN" 2>"$work/agent/agent.log") &
pids+=($!)
wait_http "$nginx_port"
wait_http "$agent_port"

run() {  # name url -> prints "name req/s"
  local rps
  rps=$(wrk -t1 -c"$CONNECTIONS" -d"$DURATION" -s "$work/post.lua" "$2" | awk '/Requests\/sec/ {print $2}')
  printf '%s %s\n' "$1" "$rps"
}

results=$(
  run nginx "http://127.0.0.1:$nginx_port/"
  run health "http://127.0.0.1:$agent_port/health"
  run refused "http://127.0.0.1:$agent_port/logs/app"
)
echo "$results" | awk '
  { rps[$1] = $2 }
  END {
    printf "%-28s %12s %10s\n", "workload", "req/s", "vs nginx"
    printf "%-28s %12.0f %10s\n", "nginx return 200", rps["nginx"], "1.00"
    printf "%-28s %12.0f %10.2f\n", "agent POST /health", rps["health"], rps["health"] / rps["nginx"]
    printf "%-28s %12.0f %10.2f\n", "agent refused (404, no table)", rps["refused"], rps["refused"] / rps["nginx"]
  }'
