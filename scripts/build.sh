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
cmake -S "$root" -B "$build_dir" -G Ninja "${cmake_arguments[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
