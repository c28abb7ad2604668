#!/usr/bin/env bash
# Installs what is missing, builds with address and undefined-behaviour
# sanitizers, then runs the unit tests and the black-box tests against the
# real binary; then the same under the thread sanitizer (a subset), and a
# subset against the Release binaries.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --test
# A clean CI machine has an empty compiler cache and builds each folder
# once: filling the cache would only take half a gigabyte of its disk.
if [[ "${CI:-}" == "true" ]]; then export CCACHE_DISABLE=1; fi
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

# Thread sanitizer: the server runs its connections on several threads, and
# this build (server, moleway, unit tests; the fuzz replays stay with the
# build above) watches them for data races. halt_on_error ends a process at
# its first report with status 66, which fails the unit test, or the
# black-box test whose server or moleway it was (conftest also fails every
# test whose processes printed a sanitizer report). TUNNEL_IO_THREADS=4:
# on two cores the server would run one network thread, and races need two.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTUNNEL_TSAN=ON >/dev/null
cmake --build build/tsan -j"$(nproc)"
(
  export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
  ctest --test-dir build/tsan --output-on-failure -j"$(nproc)"
  # The black-box tests that put several connections to work at once (the
  # rest is single requests, settings and parsing, which the run above
  # covers): many tunnels with callers, churn and a delete amid traffic
  # (test_parallel_traffic), concurrent and streamed relays, TCP streams,
  # visitors, WebSocket pass-through, HTTP ports and shared ports (whose
  # connections run on, or move to, their tunnel's thread), flow control
  # and back-pressure, streams whose directions end apart (two tasks, the
  # last of which lets go of the stream),
  # duplicate connections, a killed or frozen client given up amid traffic
  # and replaced, deletes and status reads of live tunnels, and moleway's
  # parallel requests and a full-speed TCP stream. Left out: tests that
  # mostly wait out a 10-15 s timer, the long transfers of
  # test_moleway_flow, and the takeover test that needs the server to fill
  # a socket within 2 s (under TSan it sometimes does not; the parallel
  # traffic test drops and replaces a client amid traffic instead).
  # docs/testing.md has the figures.
  export TUNNEL_SERVER="$PWD/build/tsan/tunnel-server" TUNNEL_IO_THREADS=4
  cd tests/blackbox
  tsan_subset=(
    test_parallel_traffic.py test_path_relay.py test_tcp_forwarding.py test_visitors.py
    test_ws_passthrough.py test_stream_backpressure.py test_binary_bodies.py test_crash_recovery.py
    test_control_channel.py test_metrics.py test_moleway.py test_http_ports.py test_shared_ports.py
    test_moleway_shared_ports.py test_early_data.py test_visitor_early_data.py test_half_close.py
    test_admin_tunnels.py::test_delete_of_an_online_tunnel test_admin_tunnels.py::test_status_of_online_tunnels
    test_admin_tunnels.py::test_reset_traffic
    test_moleway_flow.py::test_stalled_caller_holds_up_only_its_own_stream
    "test_moleway_flow.py::test_large_tcp_stream_arrives_whole[tcp-port-from-local]"
  )
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${tsan_subset[@]}" \
    -k "not ten_seconds and not fifteen_seconds and not takeover_when_existing_socket_is_dead"
)

# The Release binaries, the ones ./run.sh starts and users deploy: optimised
# and linked with tcmalloc instead of the sanitizers' allocators, so neither
# stage above runs them. The black-box tests that move data through every
# kind of path, and the hostile-input ones, run against them once more.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DTUNNEL_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tunnel-server moleway
(
  export TUNNEL_SERVER="$PWD/build/tunnel-server"
  cd tests/blackbox
  release_subset=(
    test_path_relay.py test_tcp_forwarding.py test_parallel_traffic.py test_binary_bodies.py
    test_moleway.py test_ws_passthrough.py test_stream_backpressure.py test_visitors.py
    test_crash_recovery.py test_control_channel.py test_early_data.py test_visitor_early_data.py
    test_half_close.py
  )
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${release_subset[@]}" \
    -k "not ten_seconds and not fifteen_seconds"
)
