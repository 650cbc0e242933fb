#!/usr/bin/env bash
# Installs every Debian package Larkspan needs to build, run and test.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libqt6svg6-dev qt6-image-formats-plugins qt6-translations-l10n qt6-qpa-plugins libgl-dev
  libxcb1-dev libxcb-xtest0-dev libxcb-keysyms1-dev libxcb-xkb-dev libxcb-xfixes0-dev libxcb-shm0-dev
  libxcb-randr0-dev libxcb-shape0-dev libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-dpms0-dev
  libxkbcommon-dev libxkbcommon-x11-dev
  libsqlite3-dev sqlite3 zlib1g-dev libjpeg62-turbo-dev libspng-dev
  libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-chi-sim tesseract-ocr-eng
  libatspi2.0-dev libcanberra-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb openbox trayer xcompmgr xdotool xclip x11-utils x11-xserver-utils xauth dbus-daemon dbus-x11 xterm tk
  fonts-noto-cjk fonts-dejavu-core
  python3 openssl ibus fcitx5 libglib2.0-bin
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
