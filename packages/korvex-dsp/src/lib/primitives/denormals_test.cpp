#include "primitives/denormals.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cfenv>
#include <cmath>
#include <cstdint>

namespace korvex {
namespace {

// Kept out of the optimiser's reach so the arithmetic happens at run time.
volatile float g_tiny = FLT_MIN;

TEST(ScopedFlushDenormals, FlushesInsideAndRestoresTheCallersMode) {
  const float before = g_tiny / 4.0f;
  EXPECT_EQ(std::fpclassify(before), FP_SUBNORMAL);
  {
    ScopedFlushDenormals guard;
    const float inside = g_tiny / 4.0f;
    EXPECT_EQ(inside, 0.0f);
    {
      ScopedFlushDenormals nested;
      EXPECT_EQ(g_tiny / 8.0f, 0.0f);
    }
    EXPECT_EQ(g_tiny / 4.0f, 0.0f);  // the outer scope's mode is back
  }
  const float after = g_tiny / 4.0f;
  EXPECT_EQ(std::fpclassify(after), FP_SUBNORMAL);
}

// The guard works on the processor's own register: MXCSR's FZ and DAZ on
// x86-64, FPCR's FZ on ARM64. Inside it those bits are set and nothing else
// changes; after it the caller's word is back, a rounding mode the caller
// chose included.
TEST(ScopedFlushDenormals, SetsTheProcessorsFlushBitsAndRestoresTheWord) {
  using G = ScopedFlushDenormals;
#if defined(__x86_64__)
  EXPECT_EQ(G::kFlushBits, std::uint64_t{0x8040});
#elif defined(__aarch64__)
  EXPECT_EQ(G::kFlushBits, std::uint64_t{1} << 24);
#else
  GTEST_SKIP() << "no flush control known for this processor";
#endif
  for (const int rounding : {FE_TONEAREST, FE_UPWARD}) {
    SCOPED_TRACE(rounding);
    ASSERT_EQ(std::fesetround(rounding), 0);
    const std::uint64_t before = G::control_word();
    EXPECT_EQ(before & G::kFlushBits, 0u);
    {
      ScopedFlushDenormals guard;
      EXPECT_EQ(G::control_word(), before | G::kFlushBits);
    }
    EXPECT_EQ(G::control_word(), before);
    EXPECT_EQ(std::fegetround(), rounding);
    std::fesetround(FE_TONEAREST);
  }
}

}  // namespace
}  // namespace korvex
