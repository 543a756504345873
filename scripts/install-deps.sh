#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Usage: scripts/install-deps.sh [--bench | --fixtures]
#   --bench adds the sample photo packages; --fixtures adds the compiler and linker that regenerate the committed
#   image fixtures of the crash reporter's tests (tests/RDCrashReporter/Source/Fixtures/*/make-fixtures.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # Toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libssl-dev
  # Image codecs
  libjpeg62-turbo-dev libpng-dev libtiff-dev libheif-dev libwebp-dev libgif-dev libraw-dev zlib1g-dev
  # Analytics client
  libcurl4-openssl-dev nlohmann-json3-dev openssl ca-certificates
  # Network namespaces for the network monitor's tests
  iproute2
  # Crash reporter; the C library's detached symbols let its tests compare libc's internal names with gdb's
  libprotobuf-c-dev protobuf-c-compiler protobuf-compiler gdb llvm binutils libc6-dbg
  # An independent unwinder, the oracle of the frame walker's tests
  libunwind-dev
  # Desktop application
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev libx11-dev libxext-dev
  adwaita-icon-theme hicolor-icon-theme fonts-dejavu-core desktop-file-utils
  # Independent checkers and desktop test harness
  imagemagick jpegoptim libjpeg-turbo-progs libheif-examples python3 python3-pil python3-protobuf
  dbus dbus-x11 xvfb xauth x11-utils xdotool openbox trayer libglib2.0-bin
  haskell-gtk-sni-tray-utils at-spi2-core
  # Locale sources, so tests can switch to a decimal-comma locale
  locales
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(lomiri-wallpapers-16.04 lomiri-wallpapers-20.04 mate-backgrounds hyperfine)
fi
if [[ "${1:-}" == "--fixtures" ]]; then
  packages+=(clang-14 lld-19)
fi

# npm fetches the OpenTelemetry protocol's .proto files below; a Node.js from elsewhere may bring its own npm.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} > 0 )); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The OpenTelemetry protocol's .proto files as published in an npm package (its last release that ships them).
# The analytics client's logs tests parse every upload document against them.
otlp_protos="$root/.cache/otlp-protos"
if [[ ! -f "$otlp_protos/package/build/protos/opentelemetry/proto/collector/logs/v1/logs_service.proto" ]]; then
  rm -rf "$otlp_protos" && mkdir -p "$otlp_protos"
  tarball=$(cd "$otlp_protos" && npm pack --silent "@opentelemetry/otlp-grpc-exporter-base@0.38.0")
  tar -xzf "$otlp_protos/$tarball" -C "$otlp_protos" package/build/protos
  rm -f "$otlp_protos/$tarball"
fi
