#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test suite:
# first the full build, then the libraries again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

"$root/scripts/build.sh" "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DVEMBLARK_SANITIZE=ON \
  -DVEMBLARK_WITH_APP=OFF -DVEMBLARK_BUILD_BENCH=OFF
(cd "$root/build-sanitize" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)
