#!/usr/bin/env bash
# Cross-builds the two libraries, their unit tests and the korvex program for
# 64-bit ARM (Debian's aarch64 cross compiler, arm64 libraries through
# multiarch), runs the unit tests under qemu-user, then checks that the arm64
# and the x86-64 korvex render and analyse the same input alike
# (scripts/compare-arches.sh).
#
# Under qemu-user every unit test runs, the korvex_cli suite too: it starts
# the program through a script that runs it under qemu (the kernel here has
# no binfmt_misc to start an arm64 program by itself). qemu-user keeps
# setrlimit(RLIMIT_AS) to itself (it answers success and applies nothing),
# so the two tests that cap the address space of a forked child
# (TinyFileWithALyingHeaderReservesLittle, ARefusedDecodeStaysSmall) check
# there only that the load is refused cleanly, not the memory bound; the
# native suite checks the bound. The soak runs 20 s instead of 150 s, since
# it is timed, not counted.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${KORVEX_ARM64_BUILD:-build-arm64}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi
PKGS=(
  g++-aarch64-linux-gnu qemu-user pkg-config cmake ninja-build libc6:arm64
  libavformat-dev:arm64 libavcodec-dev:arm64 libavutil-dev:arm64 libswresample-dev:arm64
  libicu-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 nlohmann-json3-dev
  libcli11-dev libsndfile1-dev:arm64 libcairo2-dev:arm64
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${LAUNCHER[@]}" \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DKORVEX_BUILD_HOST=OFF -DKORVEX_BUILD_BENCH=OFF -DKORVEX_BUILD_TOOLS=ON -DKORVEX_BUILD_TESTS=ON
cmake --build "$BUILD" -j2

# The arm64 loader and C library from multiarch (libc6:arm64), not the
# cross toolchain's copy in /usr/aarch64-linux-gnu, which hangs in
# pthread_create under qemu-user 7.2.
export QEMU_LD_PREFIX=/
ctest --test-dir "$BUILD" --output-on-failure -j2 --timeout 600 -LE soak 2>&1 | tee "$BUILD/ctest-unit.log"
KORVEX_SOAK_SECONDS=20 ctest --test-dir "$BUILD" --output-on-failure -L soak 2>&1 | tee "$BUILD/ctest-soak.log"

scripts/compare-arches.sh "$BUILD"

echo "arm64 unit tests: $(grep -E 'tests passed' "$BUILD/ctest-unit.log")"
echo "arm64 soak:       $(grep -E 'tests passed' "$BUILD/ctest-soak.log")"
