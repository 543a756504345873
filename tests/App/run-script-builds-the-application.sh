#!/usr/bin/env bash
# scripts/run.sh builds what the application needs and launches it, leaving the tests and benchmarks to
# scripts/test.sh. Run on a copy of the scripts whose package installer and desktop registration do nothing, with a
# cmake that records its calls and makes a stand-in program. Usage: run-script-builds-the-application.sh SOURCE_ROOT
set -euo pipefail
source_root=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/scripts" "$fake/bin"
cp "$source_root/scripts/run.sh" "$source_root/scripts/build.sh" "$source_root/scripts/steps.sh" "$fake/scripts/"
for stub in install-deps.sh install-desktop-entry.sh; do
  printf '#!/bin/sh\n' > "$fake/scripts/$stub"
  chmod +x "$fake/scripts/$stub"
done
cat > "$fake/bin/cmake" <<STUB
#!/bin/sh
echo "cmake \$*" >> "$fake/calls"
mkdir -p "$fake/build/src/App"
printf '#!/bin/sh\necho "launched \$*" >> "$fake/calls"\n' > "$fake/build/src/App/vemblark"
chmod +x "$fake/build/src/App/vemblark"
STUB
chmod +x "$fake/bin/cmake"

PATH="$fake/bin:$PATH" "$fake/scripts/run.sh" photo.jpg
cat "$fake/calls"
builds=$(grep -c -- '^cmake --build' "$fake/calls")
[ "$builds" -eq 1 ] || { echo "expected one build, got $builds"; exit 1; }
grep -q -- "^cmake --build $fake/build .*--target vemblark\$" "$fake/calls" || { echo "the build is not limited to the application"; exit 1; }
grep -qx 'launched photo.jpg' "$fake/calls" || { echo "the application was not launched with its arguments"; exit 1; }
