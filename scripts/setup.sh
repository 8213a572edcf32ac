#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks (Debian packages, npm packages)
# and builds the project into build/ (or the folder given as $1, with any
# further arguments handed to cmake).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${1:-build}
shift || true

# The add-on is built for Node.js 20 or later; Debian 12's own nodejs is 18.
check_node() {
  local version
  version=$(node -p 'process.versions.node' 2>/dev/null || echo unknown)
  if ! [[ $version =~ ^([0-9]+)\. ]] || [ "${BASH_REMATCH[1]}" -lt 20 ]; then
    echo "setup: Node.js 20 or later is needed, but $(command -v node) is version $version." >&2
    echo "setup: install Node.js 20 or later (Debian 12's nodejs package is 18) and put it first on PATH." >&2
    exit 1
  fi
}
if command -v node >/dev/null 2>&1; then check_node; fi

PACKAGES=(g++ cmake make pkg-config openssl git
  libsqlite3-dev libcurl4-openssl-dev libjansson-dev libssl-dev libuv1-dev
  libgtest-dev libgmock-dev libbenchmark-dev)
# The fuzz build is made with clang and its libFuzzer runtime.
for arg in "$@"; do
  if [ "$arg" = -DHALVO_FUZZ=ON ]; then PACKAGES+=(clang libclang-rt-dev); fi
done
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The add-on is built against node's own headers.
if [ ! -f /usr/include/node/node.h ]; then
  if ! dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q 'install ok installed' \
     && ! dpkg-query -W -f='${Status}' nodejs 2>/dev/null | grep -q 'install ok installed'; then
    missing+=(libnode-dev)
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

check_node

# An installed package has no lock file: npm has put its dependencies beside it.
if [ -f package-lock.json ] && { [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; }; then
  npm ci --no-audit --no-fund
fi

cmake -S . -B "$BUILD_DIR" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
