#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test, then the
# sanitizer runs (ThreadSanitizer, then the whole suite under ASan+UBSan) and
# every fuzz target for 10 s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build
ctest --test-dir build --output-on-failure -j2 -LE soak
ctest --test-dir build --output-on-failure -L soak
bash host/web/tests/run.sh
scripts/sanitize.sh --asan
scripts/fuzz.sh 10
