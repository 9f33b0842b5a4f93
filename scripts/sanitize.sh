#!/usr/bin/env bash
# Sanitizer runs: the threading tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=thread \
  -DKORVEX_BUILD_BENCH=OFF
cmake --build build-tsan --target kx_core_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build-tsan/packages/mobile-core/kx_core_tests --gtest_filter='Threads*:Publish*:Player*'
