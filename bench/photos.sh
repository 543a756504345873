# Sourced by the comparison scripts: fills the array `photos` with the sample photos of 10 megapixels and more from
# the wallpaper packages of scripts/install-deps.sh --bench, largest first, or exits when there are none.
mapfile -t photos < <(find /usr/share/backgrounds -name '*.jpg' -print0 | xargs -0 /usr/bin/identify -format '%w %h %d/%f\n' 2>/dev/null \
  | awk '$1 * $2 >= 10000000 { printf "%d %s\n", $1 * $2, substr($0, length($1 " " $2 " ") + 1) }' | sort -rn | cut -d' ' -f2-)
if (( ${#photos[@]} == 0 )); then
  echo "no photos under /usr/share/backgrounds: run scripts/install-deps.sh --bench"; exit 1
fi
