#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libfmt-dev libre2-dev libutf8proc-dev
  libfreetype-dev libfontconfig-dev fonts-wqy-microhei
  libturbojpeg0-dev libstb-dev libwebp-dev libzxing-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth imagemagick fonts-noto-color-emoji
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
