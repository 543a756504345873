#!/usr/bin/env bash
# Regenerates the Mach-O fixtures beside this script (needs clang-14 and lld-19: scripts/install-deps.sh --fixtures).
# Each image gets its own base address, high enough to stay clear of the sanitizers' shadow memory, so the tests can
# lay it out at its own addresses. The metadata fixtures come twice: with every symbol (the tests' oracle for method
# addresses) and stripped of local symbols (so that only the metadata names the methods).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

platform() { # arch -> the platform the linker is told about
  if [[ $1 == arm64_32 ]]; then echo "watchos 7.0 7.0"; else echo "macos 11.0 11.0"; fi
}

link() { # arch base output extra-flags... objects
  local arch=$1 base=$2 output=$3; shift 3
  # shellcheck disable=SC2046
  ld64.lld-19 -arch "$arch" -platform_version $(platform "$arch") -e _main -undefined dynamic_lookup \
    -pagezero_size "$base" -o "$here/$output" "$@"
}

# arm64_32 is the 32-bit image form: 32-bit header, segments, symbols and metadata records.
for arch in arm64 x86_64 arm64_32; do
  if [[ $arch == arm64_32 ]]; then
    target=arm64_32-apple-watchos7 runtime=watchos-7.0
  else
    target=$arch-apple-macos11 runtime=macosx-11.0
  fi
  clang-14 -target "$target" -O1 -c "$here/Symbols.c" -o "$work/symbols-$arch.o"
  clang-14 -target "$target" -fobjc-runtime="$runtime" -O1 -c "$here/Metadata.m" -o "$work/metadata-$arch.o"
done

# The compact-unwind fixtures: every encoding mode the linker writes for each processor.
for arch in arm64 x86_64; do
  target=$arch-apple-macos11
  clang-14 -target "$target" -O2 -fno-omit-frame-pointer -c "$here/Unwind.c" -o "$work/unwind-frame-$arch.o"
  clang-14 -target "$target" -O2 -fomit-frame-pointer -DFRAMELESS -c "$here/Unwind.c" -o "$work/unwind-frameless-$arch.o"
  clang-14 -target "$target" -O2 -c "$here/UnwindMain.c" -o "$work/unwind-main-$arch.o"
done

link arm64 0x310000000000 symbols-arm64 "$work/symbols-arm64.o"
link x86_64 0x320000000000 symbols-x86_64 "$work/symbols-x86_64.o"
# arm64 images list their methods in the relative form, x86_64 images in the absolute one.
link arm64 0x330000000000 metadata-arm64 -objc_relative_method_lists "$work/metadata-arm64.o"
link arm64 0x330000000000 metadata-arm64-stripped -x -objc_relative_method_lists "$work/metadata-arm64.o"
link x86_64 0x340000000000 metadata-x86_64 "$work/metadata-x86_64.o"
link x86_64 0x340000000000 metadata-x86_64-stripped -x "$work/metadata-x86_64.o"
link arm64_32 0x50000000 symbols-arm64_32 "$work/symbols-arm64_32.o"
link arm64_32 0x60000000 metadata-arm64_32 "$work/metadata-arm64_32.o"
link arm64_32 0x60000000 metadata-arm64_32-stripped -x "$work/metadata-arm64_32.o"
link arm64 0x350000000000 unwind-arm64 "$work/unwind-frame-arm64.o" "$work/unwind-frameless-arm64.o" \
  "$work/unwind-main-arm64.o"
link x86_64 0x360000000000 unwind-x86_64 "$work/unwind-frame-x86_64.o" "$work/unwind-frameless-x86_64.o" \
  "$work/unwind-main-x86_64.o"
