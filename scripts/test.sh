#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test suite:
# first the full build, then the libraries again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# analytics client's facade tests (close during a storm of captures on other threads among them) under
# ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/steps.sh"
step "installing the packages the application and its tests need" "$root/scripts/install-deps.sh" --tests
jobs=$(nproc)
# Every tree is built with line tables (with inlined frames) and function descriptions only: the tests, the
# sanitizers' reports and gdb's backtraces need no more, and full debug information costs more compile time. The
# program scripts/run.sh builds in the same tree is the same, with gdb seeing no variables.
tree_options=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
# A warning about the project's own code fails the build, in every tree: none may come back unnoticed.
tree_options+=(-DVEMBLARK_WARNINGS_AS_ERRORS=ON)

# The application's own tree (scripts/run.sh's) leaves the tests out: they are switched back on here.
step "building everything" "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMBLARK_BUILD_TESTS=ON -DVEMBLARK_BUILD_BENCH=ON "${tree_options[@]}"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

step "building the libraries with the sanitizers" "$root/scripts/build.sh" "$root/build-sanitize" \
  -DCMAKE_BUILD_TYPE=Debug -DVEMBLARK_SANITIZE=ON -DVEMBLARK_WITH_APP=OFF -DVEMBLARK_BUILD_BENCH=OFF "${tree_options[@]}"
(cd "$root/build-sanitize" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)

step "building the analytics client's tests with ThreadSanitizer" "$root/scripts/build.sh" "$root/build-tsan" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMBLARK_THREAD_SANITIZE=ON -DVEMBLARK_WITH_APP=OFF -DVEMBLARK_BUILD_BENCH=OFF \
  "${tree_options[@]}" -- RoreDedTests
(cd "$root/build-tsan" && TSAN_OPTIONS="suppressions=$root/tests/Support/tsan-suppressions.txt" \
  ctest --output-on-failure --timeout 300 -R '^RoreDedSDK')
