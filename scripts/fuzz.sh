#!/usr/bin/env bash
# Builds the libFuzzer program of one fuzz target and runs it for a while:
#   scripts/fuzz.sh NAME SECONDS [extra libFuzzer flags]
# NAME is a folder under tests/fuzz. New inputs that reach new code are added
# to that folder's corpus; crashes, leaks and timeouts land in
# build/fuzz/artifacts/NAME (git-ignored) and make the script fail.
# Extra flags go to libFuzzer; a folder among them, being named before the
# committed corpus, receives the new inputs instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if (( $# < 2 )); then
  echo "usage: $0 NAME SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
name=$1
seconds=$2
shift 2
target_dir=tests/fuzz/$name
if [[ ! -f $target_dir/${name}_fuzz.cpp ]]; then
  echo "no fuzz target $target_dir/${name}_fuzz.cpp" >&2
  exit 2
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
cmake --build "$build" -j2 --target "fuzz_$name"

corpus=$target_dir/corpus
artifacts=$build/artifacts/$name
mkdir -p "$corpus" "$artifacts"
flags=(
  -max_total_time="$seconds"
  -max_len=200000
  -timeout=10
  -rss_limit_mb=2048
  -print_final_stats=1
  -artifact_prefix="$artifacts/"
)
if [[ -f $target_dir/$name.dict ]]; then flags+=(-dict="$target_dir/$name.dict"); fi

# UBSan's reports must stop the run like ASan's do. A smaller quarantine of
# freed memory than ASan's 256 MiB: every request frees a 64 KiB body buffer,
# and cycling through the larger one made runs here about a third slower.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
"$build/tests/fuzz/fuzz_$name" "${flags[@]}" "$@" "$corpus"
