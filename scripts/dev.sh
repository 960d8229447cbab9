#!/usr/bin/env bash
# Builds the panel and runs it on 127.0.0.1:18080 with local defaults: every
# path under ./var, the development session secret, direct login on.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarvel
mkdir -p var/frontend
[ -f var/frontend/index.html ] || cp -r frontend/. var/frontend/
cat <<MSG

Quarvel panel: http://127.0.0.1:18080/
Log in with a local Unix account that belongs to the group "quarvel":
  groupadd -f quarvel && usermod -aG quarvel <your-user>
(the API: POST /api/auth/login {"username": ..., "password": ...}).

MSG
export QUARVEL_LISTEN=${QUARVEL_LISTEN:-127.0.0.1:18080}
export QUARVEL_DB=${QUARVEL_DB:-$root/var/db/quarvel.db}
export QUARVEL_STATIC=${QUARVEL_STATIC:-$root/var/frontend}
export QUARVEL_INSTANCES=${QUARVEL_INSTANCES:-$root/var/instances}
export QUARVEL_SYSTEMD=${QUARVEL_SYSTEMD:-$root/var/systemd}
export QUARVEL_LOGS=${QUARVEL_LOGS:-$root/var/log}
export QUARVEL_BOOTSTRAP_CONFIGS=${QUARVEL_BOOTSTRAP_CONFIGS:-$root/var/bootstrap-configs.json}
export VPS_DEV=${VPS_DEV:-1}
export ALLOW_DIRECT_PANEL_LOGIN=${ALLOW_DIRECT_PANEL_LOGIN:-1}
exec build/bin/quarvel
