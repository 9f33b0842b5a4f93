#include "primitives/denormals.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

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

}  // namespace
}  // namespace korvex
