#!/usr/bin/env bash
# Registers the built application with the desktop, so file managers offer "Open With Vemblark" for images and folders.
# Usage: scripts/install-desktop-entry.sh PATH_TO_BINARY
# An entry already installed is replaced only by one that desktop-file-validate accepts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")
# A desktop entry's values are UTF-8 text without control characters.
if ! iconv -f UTF-8 -t UTF-8 <<<"$binary" >/dev/null 2>&1 || [[ "$binary" =~ [[:cntrl:]] ]]; then
  echo "install-desktop-entry: this path cannot stand in a desktop entry: $binary" >&2
  exit 1
fi

# The program's path as one quoted argument of the Exec key: inside the quotes '"', '`', '$' and '\' take a
# backslash; then, as in every string value of the file, each backslash is written twice; '%' is written twice
# so it is not read as a field code.
quoted=$binary
quoted=${quoted//\\/\\\\}
quoted=${quoted//\"/\\\"}
quoted=${quoted//\`/\\\`}
quoted=${quoted//\$/\\\$}
quoted=${quoted//\\/\\\\}
quoted=${quoted//%/%%}
export VEMBLARK_EXEC="\"$quoted\""

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
staging=$(mktemp -d "$applications/.vemblark-entry.XXXXXX")
trap 'rm -rf "$staging"' EXIT
# awk takes the value from the environment, where no character of it is special.
awk '{
  at = index($0, "@VEMBLARK_BINARY@")
  if (at) $0 = substr($0, 1, at - 1) ENVIRON["VEMBLARK_EXEC"] substr($0, at + length("@VEMBLARK_BINARY@"))
  print
}' "$root/packaging/vemblark.desktop.in" > "$staging/vemblark.desktop"
desktop-file-validate "$staging/vemblark.desktop"

# Where nothing names a default application for a type, a desktop takes the first entry that lists it, the user's
# own entries before the system's: installing this one could make a double click on any folder open Vemblark. The
# application that opened folders before keeps them, written down as the user's default.
folders_default() { LC_ALL=C gio mime inode/directory 2>/dev/null | sed -n 's/^Default application for .*: //p'; }
folders_before=
if command -v gio >/dev/null; then folders_before=$(folders_default); fi
mv -f "$staging/vemblark.desktop" "$applications/vemblark.desktop"
update-desktop-database "$applications" 2>/dev/null || true
if [[ -n $folders_before && $folders_before != vemblark.desktop && $(folders_default) != "$folders_before" ]]; then
  gio mime inode/directory "$folders_before" >/dev/null \
    || echo "install-desktop-entry: folders may now open in Vemblark; could not keep them with $folders_before" >&2
fi
# The application's own icon, which the entry names.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
install -m 644 "$root/packaging/vemblark.svg" "$icons/vemblark.svg"
