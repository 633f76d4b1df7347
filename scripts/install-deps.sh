#!/usr/bin/env bash
# Installs the Debian packages one make target needs, only those not yet installed.
# Usage: scripts/install-deps.sh server|test|bench [extra-package ...]
#   server  what building and running the server takes (`make run`)
#   test    the server's, GoogleTest and the peers the tests talk to (`make test`)
#   bench   the tests' and the benchmark library and load tools (`make bench`)
set -euo pipefail

server=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev librocksdb-dev libssh-dev libssl-dev libcrypt-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev zlib1g-dev libarchive-dev libre2-dev
  libexpected-dev libfmt-dev
  iputils-ping
)
# The test peers: an SSH daemon playing the AP, an SMTP server, network
# namespaces for discovery, curl as the agent, openssl for test keys.
test=(
  "${server[@]}"
  libgtest-dev libgmock-dev
  openssh-server openssh-client python3-aiosmtpd iproute2 curl openssl
)
bench=("${test[@]}" libbenchmark-dev libspdlog-dev wrk nginx-light)

set_name=${1:-}
case "$set_name" in
  server) packages=("${server[@]}") ;;
  test) packages=("${test[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  *) echo "usage: $0 server|test|bench [extra-package ...]" >&2; exit 2 ;;
esac
shift
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
