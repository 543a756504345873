#!/usr/bin/env bash
# Registers the built application with the desktop, so file managers offer "Open With Vemblark" for images.
# Usage: scripts/install-desktop-entry.sh PATH_TO_BINARY
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
binary=$(realpath "$1")
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
sed "s#@VEMBLARK_BINARY@#$binary#" "$root/packaging/vemblark.desktop.in" > "$applications/vemblark.desktop"
desktop-file-validate "$applications/vemblark.desktop"
update-desktop-database "$applications" 2>/dev/null || true
# The application's own icon, which the entry names.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
install -m 644 "$root/packaging/vemblark.svg" "$icons/vemblark.svg"
