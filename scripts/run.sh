#!/usr/bin/env bash
# Installs what is missing, builds, and launches the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -x "$root/build/src/App/vemblark" ]]; then
  exec "$root/build/src/App/vemblark" "$@"
fi
# Until the desktop application is built, show the engine at work on a sample photo.
exec "$root/bench/compare.sh" --quick
