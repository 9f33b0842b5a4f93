// The studio shifter on its own: onsets stay where the track position puts
// them at every shift.
#include "core/phase_vocoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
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

// A new stream after a loud passage (a seek, a key change, a new track)
// starts as a fresh shifter would: an isolated click near the jump is
// measured against silence, not against the spectrum the stream left. Jumped
// to just before it, the click keeps its place and its peak; jumped to just
// after it, none of it is smeared into what follows (a stale spectrum there
// reads 0.002 to 0.007, a fresh stream below 0.0001).
TEST(PhaseVocoderShifter, AJumpOutOfALoudPassageStartsLikeAFreshStream) {
  constexpr std::size_t kLoud = 96000;    // 2 s of dense, loud sound
  constexpr std::size_t kClick = 150000;  // an isolated click after silence
  constexpr std::size_t kLength = kClick + 24000;
  std::vector<float> left(kLength, 0.0f), right(kLength, 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  for (std::size_t i = 0; i < kLoud; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    left[i] = u(rng) + 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 330.0f * t);
    right[i] = u(rng) + 0.3f * std::sin(2.0f * static_cast<float>(M_PI) * 495.0f * t);
  }
  for (std::size_t k = 0; k < 400; ++k) {
    left[kClick + k] = click(k);
    right[kClick + k] = 0.8f * click(k);
  }
  const BeatView view{left.data(), right.data(), kLength};
  auto render = [&](PhaseVocoderShifter& pv, std::size_t from, std::vector<float>& out) {
    float r[256];
    for (std::size_t p = from; p + 256 <= kLength; p += 256) pv.render(view, &out[p], r, 256);
  };
  auto peak = [](const std::vector<float>& x) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
  };
  auto jumped = std::make_unique<PhaseVocoderShifter>();
  for (const int st : {-5, -2, 2, 7}) {
    // where the stream jumps to, in samples from the click's onset
    for (const long to : {-1500L, -700L, -64L, 1200L, 1400L}) {
      SCOPED_TRACE("shift " + std::to_string(st) + ", jump to the click " + std::to_string(to));
      const float ratio = std::exp2(static_cast<float>(st) / 12.0f);
      const auto jump = static_cast<std::size_t>(static_cast<long>(kClick) + to);
      std::vector<float> a(kLength, 0.0f), b(kLength, 0.0f);
      jumped->start(ratio, 24000);
      for (std::size_t p = 24000; p < 72000; p += 256) {  // into the loud passage
        float l[256], r[256];
        jumped->render(view, l, r, 256);
      }
      jumped->start(ratio, jump);
      render(*jumped, jump, a);
      auto fresh = std::make_unique<PhaseVocoderShifter>();
      fresh->start(ratio, jump);
      render(*fresh, jump, b);

      float worst = 0.0f;
      for (std::size_t i = 0; i < kLength; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
      EXPECT_LT(worst, 0.0015f);
      if (to < 0) {
        EXPECT_LE(std::labs(testing::onset_lag(left, a, kClick - 48, kClick + 2000, 480)), 48);
        EXPECT_GT(peak(b), 0.3f);
        EXPECT_NEAR(peak(a), peak(b), 0.03f * peak(b));
      }
    }
  }
}

}  // namespace
}  // namespace korvex
