#!/usr/bin/env bash
# Installs what is missing, builds the application (the tests and benchmarks are scripts/test.sh's), registers it
# with the desktop, and launches it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -- vemblark
"$root/scripts/install-desktop-entry.sh" "$root/build/src/App/vemblark"
exec "$root/build/src/App/vemblark" "$@"
