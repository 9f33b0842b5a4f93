// Four-lane float vectors through the GCC/Clang vector extension: SSE2 on
// x86-64 and NEON on ARM64, with no target flags. Used where a loop has to
// stay vectorised at -O2 and the compiler would not manage it alone (a
// select in the loop, or sums that should stay in registers). Every
// lane-wise operation rounds exactly like its scalar counterpart.
// Callers keep a scalar path for compilers without the extension.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define KORVEX_HAVE_LANES 1

namespace korvex {

using Lanes = float __attribute__((vector_size(16)));
using LaneInts = std::int32_t __attribute__((vector_size(16)));

inline Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_lanes(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

inline void store_lanes(std::int32_t* p, LaneInts v) { std::memcpy(p, &v, sizeof v); }

inline Lanes splat(float x) { return Lanes{x, x, x, x}; }

// Lane-wise mask ? a : b, for a mask from a lane comparison (all bits set
// where it holds).
inline Lanes select(LaneInts mask, Lanes a, Lanes b) {
  return reinterpret_cast<Lanes>((mask & reinterpret_cast<LaneInts>(a)) |
                                 (~mask & reinterpret_cast<LaneInts>(b)));
}

}  // namespace korvex

#endif
