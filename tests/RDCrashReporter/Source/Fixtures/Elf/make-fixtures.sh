#!/usr/bin/env bash
# Regenerates the ELF fixtures beside this script (needs clang-14 and lld-19: scripts/install-deps.sh --fixtures):
# small shared libraries of the forms this machine does not load itself, a 32-bit little-endian one with a SysV
# hash table and a 64-bit big-endian one with a GNU hash table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build() { # target hash-style output
  clang-14 --target="$1" -O1 -fPIC -fasynchronous-unwind-tables -c "$here/Exported.c" -o "$work/$3.o"
  ld.lld-19 -shared --build-id=sha1 --eh-frame-hdr --hash-style="$2" -o "$here/$3" "$work/$3.o"
}

build i686-linux-gnu sysv exported-i686.so
build s390x-linux-gnu gnu exported-s390x.so
