#!/usr/bin/env bash
# Compares the engine's target-size JPEG compression with ImageMagick (jpeg:extent), jpegoptim (--size) and the
# floor of one decode plus one optimised encode (djpeg | cjpeg -optimize, at the quality the engine chose and with
# the chroma sampling the engine writes at that quality: full from 90 on, quartered below), on the real photos of
# scripts/install-deps.sh --bench, for 200 KB and 1 MB targets, on all cores and on two.
# Prints every run, then per target the medians and how many outputs exceeded the target; last, on the photo
# nearest to 20 megapixels, every output format's road: its time, its peak memory against the decoded bitmap,
# and for HEIC its time against one heif-enc encoding at the quality the engine chose.
#
# The engine and the floor, the two times the ratios compare, are each the median of three runs, taken in turn.
#
# Usage: bench/compare.sh [--quick]     (--quick: one photo, one target, all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEMBLARK_BUILD_DIR:-$root/build}
engine=$build/bench/bench_target_size
if [[ ! -x $engine ]]; then
  "$root/scripts/build.sh" "$build" >/dev/null
fi
for tool in /usr/bin/convert /usr/bin/identify jpegoptim djpeg cjpeg heif-enc; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh --bench"; exit 1; }
done

quick=false
[[ ${1:-} == --quick ]] && quick=true

source "$root/bench/photos.sh"
targets=(200 1000)
cpu_sets=(all 0,1)
# The photo nearest to 20 megapixels: the quick run's photo and the one whose peak memory is measured.
twenty=$(for p in "${photos[@]}"; do /usr/bin/identify -format '%w %h\n' "$p" | awk -v p="$p" '{ d = $1 * $2 - 20000000; printf "%d %s\n", d < 0 ? -d : d, p }'; done | sort -n | head -1 | cut -d' ' -f2-)
if $quick; then
  photos=("$twenty"); targets=(200); cpu_sets=(all)
fi

work=$(mktemp -d /tmp/vemblark-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
results=$work/results.txt

# Runs a command, prints its wall time in milliseconds.
wall_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", (e - s) * 1000 }'
}
# The median of the values given.
median_of() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
size_of() { [[ -f $1 ]] && stat -c %s "$1" || echo 0; }

printf '%-5s %-38s %6s  %-22s %-22s %-22s %-22s\n' cpus photo target "engine ms/KB/q" "imagemagick ms/KB" "jpegoptim ms/KB" "floor ms/KB"
for cpus in "${cpu_sets[@]}"; do
  pin=()
  [[ $cpus != all ]] && pin=(taskset -c "$cpus")
  for photo in "${photos[@]}"; do
    for kb in "${targets[@]}"; do
      budget=$((kb * 1024))
      line=$("${pin[@]}" "$engine" "$photo" "$kb")
      engine_bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$line")
      engine_quality=$(sed -n 's/.* quality=\([-0-9.]*\).*/\1/p' <<<"$line")
      im_ms=$(wall_ms "${pin[@]}" /usr/bin/convert "$photo" -define "jpeg:extent=${kb}KB" "$work/im.jpg")
      jo_ms=$(wall_ms sh -c "${pin[*]} jpegoptim --quiet --size=${kb}k --stdout '$photo' > '$work/jo.jpg'")
      percent=$(awk -v q="$engine_quality" 'BEGIN { p = int(q * 100 + 0.5); if (p < 1) p = 1; print p }')
      sampling=2x2; (( percent >= 90 )) && sampling=1x1
      engine_runs=(); floor_runs=()
      for run in 1 2 3; do
        engine_runs+=("$(wall_ms "${pin[@]}" "$engine" "$photo" "$kb")")
        floor_runs+=("$(wall_ms sh -c "${pin[*]} djpeg '$photo' | ${pin[*]} cjpeg -optimize -quality $percent -sample $sampling > '$work/floor.jpg'")")
      done
      engine_ms=$(median_of "${engine_runs[@]}"); floor_ms=$(median_of "${floor_runs[@]}")
      im_bytes=$(size_of "$work/im.jpg"); jo_bytes=$(size_of "$work/jo.jpg"); floor_bytes=$(size_of "$work/floor.jpg")
      echo "$cpus $kb $budget $engine_ms $engine_bytes $im_ms $im_bytes $jo_ms $jo_bytes $floor_ms $floor_bytes" >> "$results"
      # jpegoptim writes nothing for a photo already under the target.
      jo_shown="$jo_ms/$((jo_bytes / 1024))"; (( jo_bytes == 0 )) && jo_shown="$jo_ms/none"
      printf '%-5s %-38s %5sK  %-22s %-22s %-22s %-22s\n' "$cpus" "$(basename "$photo" | cut -c1-38)" "$kb" \
        "$engine_ms/$((engine_bytes / 1024))/$engine_quality" "$im_ms/$((im_bytes / 1024))" \
        "$jo_shown" "$floor_ms/$((floor_bytes / 1024))"
      rm -f "$work"/*.jpg
    done
  done
done

echo
echo "Medians of wall time (ms), ratios of the engine's median to the others', outputs over the target:"
printf '%-5s %6s %8s %8s %8s %8s %10s %10s   %s\n' cpus target engine imagemagick jpegoptim floor "eng/im" "eng/floor" "over target (engine im jpegoptim)"
awk '
  function median(list,   v, n, a, b, t) {
    n = split(list, v, " ")
    for (a = 2; a <= n; a++) for (b = a; b > 1 && v[b - 1] + 0 > v[b] + 0; b--) { t = v[b]; v[b] = v[b - 1]; v[b - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    key = $1 " " $2
    if (!(key in seen)) { seen[key] = 1; order[++keys] = key }
    e[key] = e[key] " " $4; i[key] = i[key] " " $6; j[key] = j[key] " " $8; f[key] = f[key] " " $10
    overE[key] += ($5 > $3); overI[key] += ($7 > $3); overJ[key] += ($9 > $3); count[key]++
  }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; split(key, part, " ")
      me = median(e[key]); mi = median(i[key]); mj = median(j[key]); mf = median(f[key])
      printf "%-5s %5sK %8.0f %8.0f %8.0f %8.0f %10.2f %10.2f   %d %d %d of %d\n", part[1], part[2], me, mi, mj, mf,
        me / mi, me / mf, overE[key], overI[key], overJ[key], count[key]
    }
  }' "$results"

# Peak memory of the engine on the 20-megapixel photo, against the bitmap it decodes to (three bytes a pixel).
peak_kb=$( { /usr/bin/time -f '%M' "$engine" "$twenty" 200 >/dev/null; } 2>&1 | tail -1)
pixels=$(/usr/bin/identify -format '%w %h' "$twenty" | awk '{ print $1 * $2 }')
awk -v peak="$peak_kb" -v px="$pixels" -v name="$(basename "$twenty")" 'BEGIN {
  bitmap = px * 3 / 1024 / 1024
  printf "\nPeak memory on %s (%.1f MP): %.0f MB, %.2f times its %.0f MB bitmap\n", name, px / 1e6, peak / 1024, peak / 1024 / bitmap, bitmap }'

# Every output format's road on the same photo at 200 KB: wall time, peak memory against the bitmap (goals: at
# most 3 times for JPEG, PNG, TIFF and BMP, 4 times for HEIC), and for HEIC one heif-enc encoding at the chosen
# quality with the engine's preset (goal: the road within 3 times of it).
echo
printf '%-5s %9s %9s %8s %9s %s\n' road wall_ms peak_mb "x bitmap" output "quality / floor"
bitmap_mb=$(awk -v px="$pixels" 'BEGIN { print px * 3 / 1024 / 1024 }')
for format in jpg png tiff bmp heic; do
  line=$( { /usr/bin/time -f 'peak_kb=%M' "$engine" "$twenty" 200 "$format"; } 2>&1 )
  wall=$(sed -n 's/.* wall_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  bytes=$(sed -n 's/.* bytes=\([0-9]*\).*/\1/p' <<<"$line")
  quality=$(sed -n 's/.* quality=\([-0-9.]*\).*/\1/p' <<<"$line")
  peak_kb=$(sed -n 's/^peak_kb=\([0-9]*\).*/\1/p' <<<"$line")
  floor=""
  if [[ $format == heic ]]; then
    percent=$(awk -v q="$quality" 'BEGIN { p = int(q * 100 + 0.5); if (p < 1) p = 1; print p }')
    floor_ms=$(wall_ms heif-enc -q "$percent" -p preset=medium "$twenty" -o "$work/floor.heic")
    floor=$(awk -v w="$wall" -v f="$floor_ms" 'BEGIN { printf "one encode %d ms, road %.2f times it", f, w / f }')
    rm -f "$work/floor.heic"
  fi
  awk -v f="$format" -v w="$wall" -v p="$peak_kb" -v b="$bitmap_mb" -v bytes="$bytes" -v q="$quality" -v fl="$floor" \
    'BEGIN { printf "%-5s %9.0f %9.0f %8.2f %8dK %s %s\n", f, w, p / 1024, p / 1024 / b, bytes / 1024, q, fl }'
done
