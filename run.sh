#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server with the
# defaults (data in ./data, console on http://localhost:6639/).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNNEL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tunnel-server moleway
exec ./build/tunnel-server
