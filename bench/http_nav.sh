#!/usr/bin/env bash
# GET /api/nav against nginx serving a small static JSON file, side by side
# in one run, plus the panel's resident memory at idle and after the load.
# Usage: bench/http_nav.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
server=$build/bin/quarvel
[ -x "$server" ] || { echo "build $server first" >&2; exit 1; }
command -v wrk >/dev/null && command -v nginx >/dev/null || {
  echo "needs wrk and nginx (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (echo >/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kb() { awk '/VmRSS/ {print $2}' /proc/$1/status; }

qport=$(free_port)
mkdir -p "$work"/{db,static,inst,sysd,logs}
env -i PATH="$PWD/tests/fakes/bin:$PATH" VPS_SESSION_SECRET=bench \
  QUARVEL_LISTEN=127.0.0.1:$qport QUARVEL_DB="$work/db/q.db" QUARVEL_STATIC="$work/static" \
  QUARVEL_INSTANCES="$work/inst" QUARVEL_SYSTEMD="$work/sysd" QUARVEL_LOGS="$work/logs" \
  QUARVEL_BOOTSTRAP_CONFIGS="$work/none.json" \
  unshare --mount -- tests/blackbox/isolate.sh "$server" >/dev/null 2>"$work/server.err" &
qpid=$!
pids+=("$qpid")
wait_port "$qport"

nport=$(free_port)
mkdir -p "$work/nginx/html/api"
curl -s "http://127.0.0.1:$qport/api/nav" > "$work/nginx/html/api/nav"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/html;
    default_type application/json;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
wait_port "$nport"

sleep 0.5
idle=$(rss_kb "$qpid")
run_wrk() {
  wrk -t2 -c64 -d${DURATION:-8}s --latency "http://127.0.0.1:$1/api/nav" 2>&1 |
    awk '/Requests\/sec/ {rps=$2} / 99%/ {p99=$2} END {print rps, p99}'
}
read -r q_rps q_p99 < <(run_wrk "$qport")
read -r n_rps n_p99 < <(run_wrk "$nport")
after=$(rss_kb "$qpid")

printf '%-28s %12s %10s\n' "GET /api/nav, 64 conns" "req/s" "p99"
printf '%-28s %12s %10s\n' "quarvel" "$q_rps" "$q_p99"
printf '%-28s %12s %10s\n' "nginx (static file)" "$n_rps" "$n_p99"
awk -v q="$q_rps" -v n="$n_rps" 'BEGIN {printf "throughput ratio quarvel/nginx: %.2f\n", q/n}'
echo "quarvel RSS: idle ${idle} kB, after load ${after} kB"
