#!/usr/bin/env bash
# Registers the built application with the desktop, so file managers offer "Open With Vemblark" for images.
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
mv -f "$staging/vemblark.desktop" "$applications/vemblark.desktop"
update-desktop-database "$applications" 2>/dev/null || true
# The application's own icon, which the entry names.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
install -m 644 "$root/packaging/vemblark.svg" "$icons/vemblark.svg"
