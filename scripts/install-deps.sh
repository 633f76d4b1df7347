#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those not yet installed.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev librocksdb-dev libssh-dev libssl-dev libcrypt-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev zlib1g-dev libarchive-dev libre2-dev
  libexpected-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client python3-aiosmtpd iproute2 iputils-ping curl openssl
  "$@"
)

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
