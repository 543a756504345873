#!/usr/bin/env bash
# Checks that the engine's target-size outputs are byte for byte those of a reference build (one made before a
# change meant only to speed it up), on the real photos of scripts/install-deps.sh --bench, for targets from
# 100 KB to 4 MB: low qualities, the qualities near 0.9 where the chroma sampling changes, and the highest ones.
# Each photo is compressed on all cores by both builds, and at 1 MB on two cores as well by this one.
# Prints every difference and a closing count; exits non-zero on any.
#
# Usage: bench/same-outputs.sh REFERENCE_BENCH_TARGET_SIZE [BENCH_TARGET_SIZE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:?usage: bench/same-outputs.sh REFERENCE_BENCH_TARGET_SIZE [BENCH_TARGET_SIZE]}
engine=${2:-${VEMBLARK_BUILD_DIR:-$root/build}/bench/bench_target_size}
source "$root/bench/photos.sh"

work=$(mktemp -d /tmp/vemblark-same-outputs-XXXXXX)
trap 'rm -rf "$work"' EXIT
same=0
different=0
compare() { # what was compressed, for the message
  local label=$1; shift
  if cmp -s "$work/reference.jpg" "$work/engine.jpg"; then
    same=$((same + 1))
  else
    different=$((different + 1))
    echo "DIFFERENT: $label ($(stat -c %s "$work/reference.jpg") and $(stat -c %s "$work/engine.jpg") bytes)"
  fi
}
for photo in "${photos[@]}"; do
  for kb in 100 200 500 1000 2000 4000; do
    rm -f "$work"/*.jpg
    "$reference" "$photo" "$kb" jpg "$work/reference.jpg" >/dev/null
    "$engine" "$photo" "$kb" jpg "$work/engine.jpg" >/dev/null
    compare "$(basename "$photo") at $kb KB"
    if (( kb == 1000 )); then
      rm -f "$work/engine.jpg"
      taskset -c 0,1 "$engine" "$photo" "$kb" jpg "$work/engine.jpg" >/dev/null
      compare "$(basename "$photo") at $kb KB on two cores"
    fi
  done
done
echo "same outputs: $same passed, $different failed"
(( different == 0 ))
