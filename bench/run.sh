#!/usr/bin/env bash
# Installs the comparison tools from Debian, builds the server and the client
# in Release, and runs every benchmark path interleaved. Extra arguments go
# to bench.py (--rounds N --seconds S --only idle,tcp,http,calls,fairness,memory,sustained,connect,rtt,shared,ws,instructions,upload
# --out FILE --cores N; every process runs on two cores unless --cores says
# otherwise, 0 for all).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --test
missing=()
for p in iperf3 wrk nginx-light haproxy openssh-server openssh-client valgrind linux-perf; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if (( ${#missing[@]} )); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNNEL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tunnel-server moleway
ulimit -n "$(ulimit -Hn)" || true
exec /usr/bin/python3 bench/bench.py "$@"
