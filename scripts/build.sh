#!/usr/bin/env bash
# Configures and builds one build tree: every target, or only those named after "--".
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments...] [-- TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1; shift
cmake_arguments=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  cmake_arguments+=("$1"); shift
done
[ $# -gt 0 ] && shift # the "--"
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
# A tree built whole is a unity build: the sources of a library or program are compiled a batch at a time, so the
# headers they share (the JSON library's templates above all) are parsed and instantiated once per batch instead of
# once per source (the analytics client compiles in about a quarter of the time). Callers may switch it off with
# -DCMAKE_UNITY_BUILD=OFF.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_UNITY_BUILD=ON "${cmake_arguments[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
