#!/usr/bin/env bash
# Installs what is missing, builds with address and undefined-behaviour
# sanitizers, then runs the unit tests and the black-box tests against the
# real binary.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTUNNEL_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$(nproc)"
# The server, like in-process test servers, exits without tearing down its
# live sessions: leak reports at exit would only list those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
ctest --test-dir build/asan --output-on-failure -j"$(nproc)"
export TUNNEL_SERVER="$PWD/build/asan/tunnel-server"
/usr/bin/python3 -m pytest tests/blackbox -q -p no:cacheprovider
# The console in headless Chromium, against the same binary (and its moleway).
(cd tests/console && node --test)
