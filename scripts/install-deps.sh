#!/usr/bin/env bash
# Installs everything the build, the tests and the studio need on Debian 12.
set -euo pipefail
PKGS=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libicu-dev libcli11-dev libsndfile1-dev libcairo2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  clang-14 libclang-rt-14-dev
  libwebkit2gtk-4.1-dev xvfb xauth dbus
  jackd2 libjack-jackd2-dev
  chromium
  x42-plugins liblilv-dev lv2-dev lilv-utils
  libsoundtouch-dev
  libsqlite3-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The studio page's browser tests run on Node.js; keep an installed one.
if ! command -v npm >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
