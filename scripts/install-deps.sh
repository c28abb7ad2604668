#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, so a second run costs nothing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libsodium-dev libfmt-dev
  libcli11-dev libtomlplusplus-dev
  libtcmalloc-minimal4
  libgtest-dev libgmock-dev
)
if [[ "${1:-}" == "--test" ]]; then
  # chromium drives the console's browser tests (through npm playwright-core,
  # with the machine's own Node.js and npm: Debian's npm conflicts with them).
  packages+=(python3 python3-pytest python3-websockets python3-requests curl sqlite3 openssl nginx-light chromium)
  packages+=(python3-prometheus-client)  # reads the /metrics page in the tests
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if (( ${#missing[@]} )); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--test" ]]; then
  if ! command -v npm >/dev/null; then
    echo "npm is missing: the console tests need Node.js 18 or later with npm" >&2
    exit 1
  fi
  # The lock file pins playwright-core, which brings no browser of its own.
  # npm records what it installed; nothing to do while that is newer.
  console="$(dirname "$0")/../tests/console"
  if [[ ! "$console/node_modules/.package-lock.json" -nt "$console/package-lock.json" ]]; then
    (cd "$console" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
