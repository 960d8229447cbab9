#!/usr/bin/env bash
# GET /api/configs with 10, 100 and 500 stored configs and a fake systemctl
# that costs a few ms per start, against starting one systemctl per config
# (what a list without the batched status query would do), in one run.
# Usage: bench/config_list.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
panel_pid=
trap '[ -n "$panel_pid" ] && kill $panel_pid 2>/dev/null; rm -rf "$work"' EXIT
source bench/lib.sh
# A compiled stand-in would hide the cost of starting a program; the shell
# fake plus a short sleep stands for a real systemctl start.
sleep_ms=${SYSTEMCTL_MS:-5}
printf '%s\n' "0.00$sleep_ms" > "$work/fakes-sleep"

printf '%8s %14s %16s %22s %9s\n' configs "list ms/req" "spawns/request" "one-per-config ms" ratio
for n in 10 100 500; do
  rm -rf "$work"/{db,fakes}
  port=$(free_port)
  start_panel "$port"
  kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true
  insert_configs "$work/db/q.db" "$n"
  cp "$work/fakes-sleep" "$work/fakes/systemctl.sleep"
  start_panel "$port"
  cookie=$(session_cookie bench)
  : > "$work/fakes/systemctl.calls"
  reqs=5
  start=$(date +%s%N)
  for _ in $(seq $reqs); do
    curl -s -o /dev/null -H "Cookie: $cookie" "http://127.0.0.1:$port/api/configs"
  done
  end=$(date +%s%N)
  list_ms=$(( (end - start) / 1000000 / reqs ))
  spawns=$(( $(wc -l < "$work/fakes/systemctl.calls") / reqs ))
  # The same number of status queries, one program start per config.
  start=$(date +%s%N)
  for i in $(seq 0 $((n - 1))); do
    FAKE_STATE="$work/fakes" tests/fakes/bin/systemctl show "quarvel-bench$i.service" \
      --no-pager --property=ActiveState,SubState,UnitFileState,ActiveEnterTimestamp >/dev/null
  done
  end=$(date +%s%N)
  each_ms=$(( (end - start) / 1000000 ))
  kill "$panel_pid"; wait "$panel_pid" 2>/dev/null || true
  panel_pid=
  awk -v n="$n" -v l="$list_ms" -v s="$spawns" -v e="$each_ms" \
    'BEGIN {printf "%8d %14d %16d %22d %8.1fx\n", n, l, s, e, (l > 0 ? e / l : e)}'
done
