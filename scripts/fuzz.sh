#!/usr/bin/env bash
# Builds the libFuzzer program of one fuzz target and runs it for a while:
#   scripts/fuzz.sh NAME SECONDS [extra libFuzzer flags]
# NAME is a folder under tests/fuzz. New inputs that reach new code are added
# to that folder's corpus; crashes, leaks and timeouts land in
# build/fuzz/artifacts/NAME (git-ignored) and make the script fail.
# Extra flags go to libFuzzer; a folder among them, being named before the
# committed corpus, receives the new inputs instead.
#
# NAME "all" builds every target and runs them side by side, one per core,
# each for SECONDS, with its output in build/fuzz/logs/NAME.log; the script
# fails when any of them found something, and names those.
set -euo pipefail
cd "$(dirname "$0")/.."

if (( $# < 2 )); then
  echo "usage: $0 NAME|all SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
if [[ $name == all ]]; then
  names=()
  for dir in tests/fuzz/*/; do
    n=$(basename "$dir")
    if [[ -f $dir/${n}_fuzz.cpp ]]; then names+=("$n"); fi
  done
else
  names=("$name")
  if [[ ! -f tests/fuzz/$name/${name}_fuzz.cpp ]]; then
    echo "no fuzz target tests/fuzz/$name/${name}_fuzz.cpp" >&2
    exit 2
  fi
fi

./scripts/install-deps.sh
# libFuzzer comes with clang's runtime libraries, wanted only here.
missing=()
for p in clang-16 libclang-rt-16-dev; do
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

build=build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DTUNNEL_FUZZ=ON -DTUNNEL_TESTS=OFF >/dev/null
targets=()
for n in "${names[@]}"; do targets+=(--target "fuzz_$n"); done
cmake --build "$build" -j"$(( ${#names[@]} > 1 ? $(nproc) : 2 ))" "${targets[@]}"

# UBSan's reports must stop the run like ASan's do. A smaller quarantine of
# freed memory than ASan's 256 MiB: every request frees a 64 KiB body buffer,
# and cycling through the larger one made runs here about a third slower.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

# Runs one target; the extra flags come after the script's own.
run_target() {
  local n=$1
  shift
  local target_dir=tests/fuzz/$n
  local corpus=$target_dir/corpus
  local artifacts=$build/artifacts/$n
  mkdir -p "$corpus" "$artifacts"
  local flags=(
    -max_total_time="$seconds"
    -max_len=200000
    -timeout=10
    -rss_limit_mb=2048
    -print_final_stats=1
    -artifact_prefix="$artifacts/"
  )
  if [[ -f $target_dir/$n.dict ]]; then flags+=(-dict="$target_dir/$n.dict"); fi
  "$build/tests/fuzz/fuzz_$n" "${flags[@]}" "$@" "$corpus"
}

if [[ $name != all ]]; then
  run_target "$name" "$@"
  exit
fi

logs=$build/logs
mkdir -p "$logs"
jobs_at_once=$(nproc)
declare -A target_of
failed=()
running=0
# Waits for any one run to end and notes whether it found something.
reap() {
  local pid
  if wait -n -p pid; then :; else failed+=("${target_of[$pid]}"); fi
  running=$((running - 1))
}
for n in "${names[@]}"; do
  if (( running >= jobs_at_once )); then reap; fi
  echo "fuzzing $n for ${seconds}s (log: $logs/$n.log)"
  run_target "$n" "$@" >"$logs/$n.log" 2>&1 &
  target_of[$!]=$n
  running=$((running + 1))
done
while (( running > 0 )); do reap; done
if (( ${#failed[@]} )); then
  echo "findings in: ${failed[*]} (inputs in $build/artifacts/<name>, reports in $logs)" >&2
  exit 1
fi
echo "no findings in ${#names[@]} targets"
