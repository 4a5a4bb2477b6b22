#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the benchmarks need.
# Idempotent: does nothing when all packages are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libsimdjson-dev libfmt-dev libre2-dev libutf8proc-dev libopencc-dev
  # the readings of Chinese characters, for matching sound-alike words
  libpinyin15-dev libpinyin-data
  # text in pictures: Tesseract and its Chinese and English models
  libtesseract-dev tesseract-ocr-chi-sim tesseract-ocr-eng
  libfreetype-dev libfontconfig-dev fonts-wqy-microhei
  libturbojpeg0-dev libstb-dev libwebp-dev libzxing-dev zlib1g-dev
  libcctz-dev tzdata
  libsqlite3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth imagemagick fonts-noto-color-emoji
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
  # systemd-analyze (in systemd) and desktop-file-validate check the package's units and entry.
  systemd desktop-file-utils
  # Universal Ctags finds the functions whose length the build checks.
  universal-ctags
)
# Node and npm drive the page tests; a node already on the machine is kept.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned npm packages of the page tests (playwright-core drives the system chromium;
# it never downloads a browser). Installed again only when the pinned version changes.
web_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/web"
if [ -f "$web_tests/package-lock.json" ]; then
  want=$(sed -n 's/.*"playwright-core": "\([^"]*\)".*/\1/p' "$web_tests/package.json" | head -n1)
  have=$(sed -n 's/^  "version": "\([^"]*\)".*/\1/p' "$web_tests/node_modules/playwright-core/package.json" 2>/dev/null | head -n1 || true)
  if [ "$want" != "$have" ]; then
    echo "install-deps: npm ci in tests/web (playwright-core $want)"
    (cd "$web_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
