#!/usr/bin/env bash
# Installs what the application needs, builds it (the tests and benchmarks are scripts/test.sh's), registers it
# with the desktop, and launches it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/steps.sh"
step "installing the packages the application needs" "$root/scripts/install-deps.sh"
step "building the application" "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMBLARK_BUILD_TESTS=OFF -DVEMBLARK_BUILD_BENCH=OFF -- vemblark
step "registering the application with the desktop" \
  "$root/scripts/install-desktop-entry.sh" "$root/build/src/App/vemblark"
exec "$root/build/src/App/vemblark" "$@"
