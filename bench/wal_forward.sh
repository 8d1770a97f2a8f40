#!/usr/bin/env bash
# Write-ahead-log benchmarks: Enqueue against a bare LevelDB put loop, and the
# HTTP workers' delivery rate to nginx answering "return 200" on 127.0.0.1.
#
#   bench/wal_forward.sh                # builds build/bench if needed
#   BENCH_BIN=path/to/bench_wal_bench bench/wal_forward.sh --benchmark_filter=Forward
#
# BM_Forward's items_per_second is the delivery rate; compare it with the wrk
# line printed first (nginx's own ceiling in the same run).
set -euo pipefail
cd "$(dirname "$0")/.."

BIN=${BENCH_BIN:-build/bench/bench_wal_bench}
if [ ! -x "$BIN" ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKOR_BENCH=ON >/dev/null
  cmake --build build/bench -j 2 --target bench_wal_bench
fi
command -v nginx >/dev/null || { echo "needs nginx (scripts/install-deps)" >&2; exit 1; }

work=$(mktemp -d /tmp/velkor-walbench.XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/logs" "$work/tmp"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    location / { return 200; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done

# The ceiling for the forwarding figure: wrk posting the same 300-byte bodies
# over 50 kept-alive connections, as the 50 workers do.
if command -v wrk >/dev/null; then
  printf 'wrk.method = "POST"\nwrk.body = string.rep("x", 300)\nwrk.headers["Content-Type"] = "application/json"\n' >"$work/post.lua"
  rps=$(wrk -t1 -c50 -d"${WRK_DURATION:-5s}" -s "$work/post.lua" "http://127.0.0.1:$port/logs" | awk '/Requests\/sec/ {print $2}')
  echo "nginx ceiling (wrk, 50 connections, 300 B POST): $rps req/s"
fi

VELKOR_BENCH_SINK_URL="http://127.0.0.1:$port/logs" ${BENCH_WRAPPER:-} "$BIN" "$@"
