#!/usr/bin/env bash
# scripts/install-deps.sh installs only what the application needs unless asked for the tests' needs too, fetches
# the tests' optional inputs only then (going on without them when it cannot), and a step that fails says which
# step it was. Run on a copy of the scripts, with package tools that record their calls and a registry that cannot
# be reached. Usage: install-script-modes.sh SOURCE_ROOT
set -euo pipefail
source_root=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
mkdir -p "$fake/scripts" "$fake/bin"
cp "$source_root/scripts/install-deps.sh" "$source_root/scripts/steps.sh" "$source_root/scripts/run.sh" \
  "$source_root/scripts/build.sh" "$fake/scripts/"
# Nothing is installed yet; apt-get fails its update when asked to (an unreachable mirror); npm never reaches its
# registry; cmake fails (a build error).
cat > "$fake/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$fake/bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >> "$fake/calls"
[ "\$1" = update ] && [ -e "$fake/offline" ] && exit 100
exit 0
STUB
cat > "$fake/bin/npm" <<STUB
#!/bin/sh
echo "npm \$*" >> "$fake/calls"
exit 1
STUB
printf '#!/bin/sh\n"$@"\n' > "$fake/bin/sudo"
printf '#!/bin/sh\nexit 2\n' > "$fake/bin/cmake"
chmod +x "$fake/bin/"*
export PATH="$fake/bin:$PATH"
fail() { echo "$1"; cat "$fake/calls" "$fake/err" 2>/dev/null; exit 1; }

# The application alone: its libraries and toolkit, none of the tests' tools, nothing from npm.
"$fake/scripts/install-deps.sh" 2> "$fake/err" || fail "installing the application's packages failed"
grep -q '^apt-get install .* qt6-base-dev' "$fake/calls" || fail "the application's packages were not installed"
! grep -q -E '^apt-get install .* (libgtest-dev|gdb|xvfb)( |$)' "$fake/calls" || fail "the tests' packages were installed too"
! grep -q '^npm' "$fake/calls" || fail "npm was asked for the tests' inputs"

# The tests too: their packages, and the .proto files, which cannot be fetched here: said, and not fatal.
: > "$fake/calls"
"$fake/scripts/install-deps.sh" --tests 2> "$fake/err" || fail "installing the tests' packages failed"
grep -q -E '^apt-get install .* libgtest-dev( |$)' "$fake/calls" || fail "the tests' packages were not installed"
grep -q '^npm pack' "$fake/calls" || fail "the .proto files were not asked for"
grep -q "could not fetch the OpenTelemetry protocol's .proto files" "$fake/err" || fail "the missing .proto files were not told"

# A mirror that cannot be reached, and a build that fails: each says which step failed.
touch "$fake/offline"
status=0; "$fake/scripts/install-deps.sh" 2> "$fake/err" || status=$?
[ "$status" -ne 0 ] || fail "an unreachable mirror was taken for success"
grep -q 'install-deps.sh: failed while updating the package lists' "$fake/err" || fail "the failed update was not told"
rm "$fake/offline"
status=0; "$fake/scripts/run.sh" 2> "$fake/err" || status=$?
[ "$status" -ne 0 ] || fail "a failed build was taken for success"
grep -q 'run.sh: failed while building the application' "$fake/err" || fail "the failed build was not told"
echo "every mode installs what it should, and every failure says where"
