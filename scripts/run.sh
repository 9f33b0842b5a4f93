#!/usr/bin/env bash
# Installs what is needed, builds, and runs the studio: the studio page in a
# full-screen window with live audio through JACK (or PipeWire's JACK
# service; a private JACK server is started when none runs). Without a
# display it runs headless, reading command envelopes from standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target zantaro-studio korvex korvex-demo
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && " $* " != *" --headless "* ]]; then
  echo "No display: running headless; type one JSON command per line, e.g." >&2
  echo '  {"operation":"audio.getState"}' >&2
  exec build/host/zantaro-studio --headless "$@"
fi
exec build/host/zantaro-studio "$@"
