#!/usr/bin/env bash
# GET /api/nav latency while 16 other requests each wait seconds on a slow
# child process (a fake systemctl restart that sleeps), against the same
# figure with nothing else running, in one run.
# Usage: bench/nav_under_load.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
panel_pid=
trap '[ -n "$panel_pid" ] && kill $panel_pid 2>/dev/null; rm -rf "$work"' EXIT
source bench/lib.sh

port=$(free_port)
start_panel "$port"
kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true
insert_configs "$work/db/q.db" 16
echo 4 > "$work/fakes/systemctl.restart.sleep"
start_panel "$port"
cookie=$(session_cookie bench)

nav_latencies() {
  for _ in $(seq 40); do
    curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port/api/nav"
  done | sort -n | awk '{a[NR]=$1*1000} END {printf "median %.2f ms, max %.2f ms\n", a[int(NR/2)+1], a[NR]}'
}

quiet=$(nav_latencies)
# One request per config: work on a single config is serialised on purpose.
slow=()
for i in $(seq 0 15); do
  curl -s -o /dev/null -X POST -H "Cookie: $cookie" -d '{"action":"restart"}' \
    "http://127.0.0.1:$port/api/configs/bench$i/actions" &
  slow+=($!)
done
sleep 0.5
busy=$(nav_latencies)
waiting=$(grep -c restart "$work/fakes/systemctl.calls" || true)
echo "GET /api/nav, nothing else running:           $quiet"
echo "GET /api/nav, $waiting requests waiting on systemctl: $busy"
wait "${slow[@]}" 2>/dev/null || true
