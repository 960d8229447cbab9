# Shared by the benchmark scripts: start the panel on a free loopback port
# with every path in a scratch directory and fake system programs first on
# PATH, and sign session cookies the way the panel does.
# Needs: $build (build directory), $work (scratch directory).

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (echo >/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kb() { awk '/VmRSS/ {print $2}' /proc/$1/status; }

BENCH_SECRET=bench-secret

# start_panel PORT: starts the server in the background; sets $panel_pid.
start_panel() {
  local port=$1
  mkdir -p "$work"/{db,static,inst,sysd,logs,fakes,toolbin}
  env -i PATH="$work/toolbin:$PWD/tests/fakes/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    FAKE_STATE="$work/fakes" VPS_SESSION_SECRET=$BENCH_SECRET \
    QUARVEL_LISTEN=127.0.0.1:$port QUARVEL_DB="$work/db/q.db" QUARVEL_STATIC="$work/static" \
    QUARVEL_INSTANCES="$work/inst" QUARVEL_SYSTEMD="$work/sysd" QUARVEL_LOGS="$work/logs" \
    QUARVEL_BOOTSTRAP_CONFIGS="$work/none.json" \
    unshare --mount -- tests/blackbox/isolate.sh "$build/bin/quarvel" \
    >/dev/null 2>>"$work/server.err" &
  panel_pid=$!
  wait_port "$port"
}

# session_cookie USER: the Cookie header value of a valid session.
session_cookie() {
  python3 - "$BENCH_SECRET" "$1" <<'PY'
import base64, hmac, hashlib, json, sys, time
secret, user = sys.argv[1], sys.argv[2]
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
payload = b64(json.dumps({"c": int(time.time()), "v": {"username": user}},
                         separators=(",", ":")).encode())
mac = b64(hmac.new(secret.encode(), ("vps-session." + payload).encode(), hashlib.sha256).digest())
print(f"vps-session={payload}.{mac}")
PY
}

# insert_configs DB N: N stored hysteria configs, straight into the table.
insert_configs() {
  python3 - "$1" "$2" <<'PY'
import sqlite3, sys
db, n = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(db)
rows = [(f"bench{i}", f"bench {i}", "hysteria", f"quarvel-bench{i}.service", "/x", "", "/u",
         "127.0.0.1", 30000 + i, "10.0.0.1", 1194, "udp", 1, "port_forward", "", 0, "", 1, "",
         "{}", "bench", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z") for i in range(n)]
con.executemany("INSERT INTO client_configs VALUES (" + ",".join("?" * 23) + ")", rows)
con.commit()
PY
}
