#!/usr/bin/env bash
# Installs what is needed, builds, and runs the main program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target korvex-demo
exec build/tools/korvex-demo "$@"
