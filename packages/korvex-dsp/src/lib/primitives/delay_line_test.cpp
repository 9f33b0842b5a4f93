/*
 * Tests DelayLine against a plain vector of every pushed sample, for whole and fractional reads
 * across many wraps, reset against a fresh line, and a NaN delay.
 */
#include "primitives/delay_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace korvex {
namespace {

// Values lie in [−0.5, 0.5).
float noise(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
}

// Against a plain history of everything pushed: whole and fractional reads
// over several trips round the ring. The quarter fractions keep the
// interpolation exact, so the comparison is exact too.
TEST(DelayLineTest, ReadsMatchTheHistoryAcrossTheWrap) {
  struct Case {
    std::size_t max_delay;
    std::size_t capacity;
  };
  // 16 needs capacity 32, since the ring holds one slot more than max_delay.
  for (const Case c : {Case{15, 16}, Case{16, 32}, Case{100, 128}, Case{1023, 1024}}) {
    SCOPED_TRACE(c.max_delay);
    DelayLine line(c.max_delay);
    ASSERT_EQ(line.capacity(), c.capacity);
    std::vector<float> history;
    std::uint32_t seed = 7;
    // Five trips round the ring plus three, so reads straddle the wrap at varying positions.
    for (std::size_t t = 0; t < 5 * c.capacity + 3; ++t) {
      const float x = noise(seed);
      line.push(x);
      history.push_back(x);
      const auto back = [&](std::size_t k) {
        // Reads older than anything pushed expect 0, matching the zero-filled ring.
        return k <= history.size() ? history[history.size() - k] : 0.0f;
      };
      // The step 1 + k/3 thins out the delays tested on larger rings.
      for (std::size_t k = 1; k <= c.max_delay; k += 1 + k / 3) {
        ASSERT_EQ(line.read(k), back(k)) << "t " << t << " delay " << k;
      }
      // k stays below max_delay so that k + 1 is still a valid whole delay.
      for (std::size_t k = 1; k < c.max_delay; k += 1 + k / 3) {
        for (float f : {0.0f, 0.25f, 0.5f, 0.75f}) {
          const float d = static_cast<float>(k) + f;
          const float expect = (1.0f - f) * back(k) + f * back(k + 1);
          ASSERT_EQ(line.read_frac(d), expect) << "t " << t << " delay " << d;
        }
      }
    }
  }
}

TEST(DelayLineTest, ResetEqualsAFreshLine) {
  DelayLine fresh(300);
  DelayLine used(300);
  std::uint32_t seed = 3;
  for (int i = 0; i < 1000; ++i) used.push(noise(seed));
  used.reset();
  EXPECT_EQ(used.position(), 0u);
  for (float v : used.samples()) ASSERT_EQ(v, 0.0f);
  for (int i = 0; i < 700; ++i) {
    const float x = noise(seed);
    used.push(x);
    fresh.push(x);
    // A fractional delay reads the slot and its neighbour, so any stale value left by reset would
    // show.
    ASSERT_EQ(used.read_frac(123.4f), fresh.read_frac(123.4f));
    ASSERT_EQ(used.read(300), fresh.read(300));
  }
}

TEST(DelayLineTest, NanDelayReadsALineSample) {
  DelayLine line(63);
  for (int i = 0; i < 40; ++i) line.push(1.0f);
  // 40 pushes of 1 on a 64-slot ring leave slot 0 holding 1.
  EXPECT_EQ(line.read_frac(std::numeric_limits<float>::quiet_NaN()), line.samples()[0]);
}

}  // namespace
}  // namespace korvex
