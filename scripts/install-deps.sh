#!/usr/bin/env bash
# Installs everything the panel needs to build, run and test on Debian 12.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libpam0g-dev
  libssl-dev libcurl4-openssl-dev libgtest-dev libgmock-dev libcrypt-dev
  # used by the tests and benchmarks
  libpam-wrapper libnss-wrapper openssl stunnel4 shellcheck python3 python3-yaml
  iproute2 util-linux systemd wrk nginx-light procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
