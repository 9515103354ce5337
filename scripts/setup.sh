#!/usr/bin/env bash
# Installs every Debian 12 package the build, the example and the tests need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libplist-dev nlohmann-json3-dev libx11-dev
  # tests
  libgtest-dev xvfb xauth dbus dbus-daemon dbus-x11 fonts-dejavu-core
  # kvx, the reference backend (Node.js), and the example and its screenshot
  nodejs python3 imagemagick x11-utils
  # window chrome and menus under a real window manager and compositor
  locales openbox metacity xcompmgr xdotool python3-dbusmock
  # find, print and PDF: reading the PDFs the launcher writes
  poppler-utils
  # remote media through the app: upstream HTTP, TLS, playback and a sound server
  libsoup-3.0-dev glib-networking gstreamer1.0-plugins-good gstreamer1.0-pulseaudio pulseaudio
  # state queries and the clipboard: idle time, another clipboard client, monitors
  libxss-dev libx11-xcb-dev xclip x11-xserver-utils
  # the audio tap and filters: a sound server, its client library and tools, sox
  # as the filters' reference
  libpulse-dev pulseaudio pulseaudio-utils gstreamer1.0-pulseaudio sox
  # hot keys and keystrokes (XTEST), the clipboard and a notification server under test
  libxtst-dev xclip dunst
  # moving other apps' windows: which process made a window (X-Resource)
  libxres-dev
  # screenshots, text recognition, thumbnails and screen recording
  libtesseract-dev tesseract-ocr-eng libleptonica-dev libpoppler-glib-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  gstreamer1.0-plugins-base-apps adwaita-icon-theme
  # speech, sounds, secrets and the password check, and the services they
  # are tested against
  libespeak-ng-dev espeak-ng-data libcanberra-dev libcanberra-pulse sound-theme-freedesktop
  libgstreamer1.0-dev libsecret-1-dev libsecret-tools gnome-keyring libpam0g-dev
  pulseaudio pulseaudio-utils
  # screenshots where X11 is not there: a headless Wayland compositor
  weston
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The language model's HTTP client: any libcurl development flavour will do
# (they conflict with each other), OpenSSL's when there is none.
if ! dpkg-query -W -f='${Status}\n' 'libcurl4-*-dev' 2>/dev/null | grep -q "install ok installed"; then
  missing+=(libcurl4-openssl-dev)
fi

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The local inference engine for the language model: llama.cpp's Node.js
# bindings with their prebuilt CPU binaries, at the versions the lock file
# pins. They need Node.js 20; with an older one the launcher reports the
# model as unsupported. Install scripts stay off: the package's own would
# try to fetch or build other binaries.
engine="$(cd "$(dirname "$0")/.." && pwd)/third_party/llm-engine"
if node -e 'process.exit(+process.versions.node.split(".")[0] >= 20 ? 0 : 1)' 2>/dev/null; then
  if ! cmp -s "$engine/package-lock.json" "$engine/node_modules/.kivo-installed" 2>/dev/null; then
    echo "setup: installing the inference engine (npm ci)"
    (cd "$engine" && NODE_LLAMA_CPP_SKIP_DOWNLOAD=true npm ci --omit=optional --ignore-scripts \
      --no-audit --no-fund --loglevel=error >/dev/null &&
      cp package-lock.json node_modules/.kivo-installed)
  fi
else
  echo "setup: Node.js 20 or later is missing; the language model will be unsupported"
fi
