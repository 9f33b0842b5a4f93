// The studio shifter on its own: onsets stay where the track position puts
// them at every shift.
#include "core/phase_vocoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/test_onsets.hpp"

namespace korvex {
namespace {

constexpr std::size_t kPeriod = 12000;

// A click every 250 ms: a short decaying 1 kHz burst, the right channel at
// 0.8 of the left.
float click(std::size_t i) {
  const std::size_t k = i % kPeriod;
  if (k >= 400) return 0.0f;
  return 0.6f * std::exp(-static_cast<float>(k) / 60.0f) *
         static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0));
}

// Every click's onset within 1 ms (48 samples) of the unshifted one, at each
// shift from -12 to +12 and with the stream started between clicks.
TEST(PhaseVocoderShifter, EveryClickKeepsItsPlaceAtEveryShift) {
  constexpr std::size_t kLength = 12 * kPeriod + 3000;
  constexpr std::size_t kStart = 5000;  // a stream started mid-track
  std::vector<float> left(kLength), right(kLength);
  for (std::size_t i = 0; i < kLength; ++i) {
    left[i] = click(i);
    right[i] = 0.8f * click(i);
  }
  const BeatView view{left.data(), right.data(), kLength};
  auto pv = std::make_unique<PhaseVocoderShifter>();
  std::vector<float> out_l(kLength, 0.0f), out_r(kLength, 0.0f);
  for (int st = -12; st <= 12; ++st) {
    if (st == 0) continue;
    SCOPED_TRACE("shift " + std::to_string(st));
    pv->start(std::exp2(static_cast<float>(st) / 12.0f), kStart);
    for (std::size_t p = kStart; p + 256 <= kLength; p += 256) pv->render(view, &out_l[p], &out_r[p], 256);
    long worst = 0;
    for (std::size_t c = 2 * kPeriod; c + kPeriod <= kLength; c += kPeriod) {
      const long lag = testing::onset_lag(left, out_l, c - 1000, c + 2000, 480);
      if (std::labs(lag) > std::labs(worst)) worst = lag;
    }
    EXPECT_LE(std::labs(worst), 48);
  }
}

}  // namespace
}  // namespace korvex
