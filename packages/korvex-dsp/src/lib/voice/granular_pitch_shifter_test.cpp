/*
 * Tests for GranularPitchShifter that drive it one sample at a time through process_pitch_sync or
 * the stereo pair call, with repeatable noise or sine input. The tests check output samples, and
 * also the public state fields (head delays, crossfade phase, period) after each call. Tone checks
 * use the test_tones helpers over the last stretch of a long run, after the heads have settled. A
 * period of 240 samples for 200 Hz implies the shifter's 48 kHz sample rate, which the tests use
 * throughout.
 */
#include "voice/granular_pitch_shifter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "voice/test_tones.hpp"

namespace korvex {
namespace {

// Linear congruential generator with the fixed seed 777, so every call with the same n returns the
// same samples. The top 24 bits of the state are scaled to [0, 1) and then shifted to [-0.5, 0.5).
std::vector<float> noise(std::size_t n) {
  std::vector<float> x(n);
  unsigned s = 777u;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
  return x;
}

// Ratio and pitch hint stay constant for the whole run. The shifter's state carries over between
// runs, so a later run continues from where the last one ended.
std::vector<float> run(GranularPitchShifter& s, const std::vector<float>& x, float ratio,
                       float hint) {
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = s.process_pitch_sync(x[i], ratio, hint);
  return y;
}

// At ratio 1 the slope is 0 and both heads sit at the centre 96 with pitch 0, so advance changes
// nothing. φ = 0 gives weight_a exactly 0, so the output is head B alone.
TEST(GranularPitchShifterTest, UnityRatioOnFreshInstanceIsAnExactDelay) {
  GranularPitchShifter s(1536);
  const auto x = noise(6000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float y = s.process_pitch_sync(x[i], 1.0f, 0.0f);
    // The sample is written at index i before the read and write_pos becomes i+1. A delay of 96
    // then reads position i−95 with fraction 0, so the output is bit-exact; before that, the line
    // still holds zeros.
    ASSERT_EQ(y, i >= 95 ? x[i - 95] : 0.0f) << i;
  }
  EXPECT_EQ(s.delay_a, 96.0f);
  EXPECT_EQ(s.delay_b, 96.0f);
  EXPECT_EQ(s.xfade_phase, 0.0f);
}

TEST(GranularPitchShifterTest, GeometryFollowsTheGrain) {
  struct Case {
    std::size_t requested, grain;
    float centre, jump, lowest, highest;
  };
  // Worked example for 760: centre 0.65·760 = 494 and jump 0.36·760 = 273.6. lowest is
  // 494−273.6−16 = 204.4, and highest is 16+273.6+494 = 783.6. A request of 100 is raised to 256,
  // whose lowest would be −0.64 and so floors at 16.
  const Case cases[] = {
      {1536, 1536, 96.0f, 384.0f, 24.0f, 928.0f},       {2048, 2048, 96.0f, 512.0f, 24.0f, 1184.0f},
      {760, 760, 494.0f, 273.6f, 204.4f, 783.6f},       {960, 960, 624.0f, 345.6f, 262.4f, 985.6f},
      {1140, 1140, 741.0f, 410.4f, 314.6f, 1167.4f},    {860, 860, 559.0f, 309.6f, 233.4f, 884.6f},
      {1024, 1024, 665.6f, 368.64f, 280.96f, 1050.24f}, {100, 256, 107.52f, 92.16f, 16.0f, 215.68f},
      {5000, 2048, 96.0f, 512.0f, 24.0f, 1184.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    GranularPitchShifter s(c.requested);
    EXPECT_EQ(s.grain, c.grain);
    EXPECT_NEAR(s.centre, c.centre, 1e-3f);
    EXPECT_NEAR(s.max_jump, c.jump, 1e-3f);
    EXPECT_NEAR(s.lowest, c.lowest, 1e-3f);
    EXPECT_NEAR(s.highest, c.highest, 1e-3f);
    EXPECT_EQ(s.delay_a, s.centre);
    EXPECT_EQ(s.delay_b, s.centre);
    EXPECT_EQ(s.line.size(), GranularPitchShifter::kLineLength);
  }
}

struct ShiftCase {
  std::size_t grain;
  double semitones;
  bool hint;
  double min_shifted;   // amplitude at the shifted frequency (input 0.5)
  double max_original;  // amplitude left at the input frequency
};

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftTest, MovesASineToTheShiftedFrequency) {
  const auto& c = GetParam();
  // With the hint, the period is 48000/220.7 ≈ 217.5 samples, inside the 68..750 Hz range that
  // advance accepts.
  const double f = 220.7, r = std::pow(2.0, c.semitones / 12.0);
  GranularPitchShifter s(c.grain);
  const auto y = run(s, test::sine(f, 60000), static_cast<float>(r), c.hint ? float(f) : 0.0f);
  // Measures only the last 16384 samples, starting at sample 43616, so that start-up transients
  // are left out.
  const std::size_t start = 60000 - 16384;
  EXPECT_LT(test::tone_amplitude(y, start, 16384, f), c.max_original);
  if (c.hint) {
    EXPECT_GT(test::tone_amplitude(y, start, 16384, f * r), c.min_shifted);
  } else {
    // Without a pitch hint the grains are not phase-aligned and the energy
    // spreads into sidebands; the mean frequency still follows the ratio.
    EXPECT_NEAR(test::zero_crossing_hz(y, start, 16384) / (f * r), 1.0, 0.03);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ratios, ShiftTest,
    ::testing::Values(ShiftCase{1536, 12.0, true, 0.4, 0.1},     // octave up, lead grain
                      ShiftCase{1536, -12.0, true, 0.45, 0.02},  // octave down
                      ShiftCase{760, 4.0, true, 0.45, 0.02},     // harmony grains
                      ShiftCase{1140, -5.0, true, 0.45, 0.02},
                      ShiftCase{1536, 2.0, false, 0.0, 0.03},  // beat key shift, no hint
                      ShiftCase{2048, 2.0, false, 0.0, 0.03},
                      ShiftCase{2048, -3.0, false, 0.0, 0.03},
                      ShiftCase{1024, -4.0, false, 0.0, 0.05}),  // tape-stop grain
    [](const ::testing::TestParamInfo<ShiftCase>& info) {
      // Builds names such as grain1536_down12_hint. Each case differs in grain, direction, size or
      // hint, so the names are unique as the parameterised suite requires.
      const auto& c = info.param;
      return "grain" + std::to_string(c.grain) + (c.semitones < 0 ? "_down" : "_up") +
             std::to_string(static_cast<int>(std::fabs(c.semitones))) +
             (c.hint ? "_hint" : "_nohint");
    });

TEST(GranularPitchShifterTest, KeepsDurationAndEndsWithTheInput) {
  for (float ratio : {2.0f, 0.5f, 1.19f}) {
    SCOPED_TRACE(ratio);
    GranularPitchShifter s(1536);
    auto x = test::sine(220.7, 12000);
    x.resize(20000, 0.0f);
    const auto y = run(s, x, ratio, 0.0f);
    double sum = 0.0;
    for (std::size_t i = 2000; i < 12000; ++i) sum += double(y[i]) * y[i];
    // The input sine has amplitude 0.5, so its RMS is about 0.354. The shift must keep that level
    // within 0.1.
    EXPECT_NEAR(std::sqrt(sum / 10000), 0.5 / std::sqrt(2.0), 0.1);
    // The heads never lag more than the grain geometry allows.
    for (std::size_t i = 12000 + 2000; i < y.size(); ++i) ASSERT_EQ(y[i], 0.0f) << i;
  }
}

TEST(GranularPitchShifterTest, RatioIsLimitedToTheSlopeRange) {
  const auto x = noise(8000);
  const std::pair<float, float> same[] = {{3.0f, 2.0f}, {0.2f, 0.35f}};
  for (auto [a, b] : same) {
    GranularPitchShifter sa(1536), sb(1536);
    // Ratio 3 gives slope −2, clamped to −1 as ratio 2 gives. Ratio 0.2 gives slope 0.8, clamped
    // to 0.65 as ratio 0.35 gives. Matching outputs show the clamp is the only limit.
    EXPECT_EQ(run(sa, x, a, 0.0f), run(sb, x, b, 0.0f)) << a << " vs " << b;
  }
  GranularPitchShifter s(1536);
  // Period is 0 here, so the jump is 0.24·1536 = 368.64 and L = 2·368.64 = 737.28. That is above
  // the 160 floor and gives an increment of about 0.00136.
  s.process_pitch_sync(0.0f, 2.0f, 0.0f);
  // One call at ratio 2 moves the heads by −1 and advances φ by 1/L.
  EXPECT_FLOAT_EQ(s.xfade_phase, 1.0f / (2.0f * 0.24f * 1536.0f));
}

TEST(GranularPitchShifterTest, PitchSyncReseatsLandWholePeriodsFromTheOtherHead) {
  for (double st : {1.0, -1.0}) {
    SCOPED_TRACE(st);
    GranularPitchShifter s(1536);
    const auto x = test::sine(200.0, 48000);
    const float ratio = static_cast<float>(std::pow(2.0, st / 12.0));
    const float slope = 1.0f - ratio;
    int reseats = 0;
    for (float v : x) {
      const float a0 = s.delay_a, b0 = s.delay_b;
      s.process_pitch_sync(v, ratio, 200.0f);
      for (auto [now, before, other] :
           {std::tuple{s.delay_a, a0, s.delay_b}, std::tuple{s.delay_b, b0, s.delay_a}}) {
        // A head that moved by exactly the slope was only stepped. Any other change, apart from
        // sitting at the floor 16, counts as a re-seat.
        if (std::fabs(now - before - slope) < 0.01f || now <= 16.0f)
          continue;  // moved or parked at the floor
        ++reseats;
        const float d = now - other;
        // reseat clamps k to −1..1, so a seat on the period grid lies 0 or 240 samples from the
        // other head. Otherwise it was clamped to lowest or highest.
        const bool whole = std::fabs(d) < 0.5f || std::fabs(std::fabs(d) - 240.0f) < 0.5f;
        const bool bound = std::fabs(now - s.lowest) < 0.01f || std::fabs(now - s.highest) < 0.01f;
        EXPECT_TRUE(whole || bound) << "reseat at " << now << " other " << other;
      }
    }
    EXPECT_GT(reseats, 2);
    EXPECT_FLOAT_EQ(s.period, 240.0f);
  }
}

// A ratio swinging across 1 (a corrected vibrato) keeps sending the large
// grain's heads below their floor. Kept in phase, every re-seat lands whole
// periods from the other head and the output's mean pitch is the mean ratio.
TEST(GranularPitchShifterTest, PhaseKeptAtTheLimitsHoldsTheMeanPitchOfASwingingRatio) {
  GranularPitchShifter s(1536);
  s.keep_phase_at_limits = true;
  const double hz = 220.0, vib = 5.5;
  const double period = 48000.0 / hz;
  const std::size_t n = 96000;
  const auto x = test::sine(hz, n);
  std::vector<float> y(n);
  int reseats = 0;
  double want = 0.0;  // mean output frequency over the measured span
  const std::size_t span = 48000 / 11 * 9;  // nine whole cycles of the swing
  const std::size_t from = 48000 - 48000 / 11 * 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Detune in cents swings between −69 and +11, so the ratio crosses 1 and the slope changes
    // sign.
    const double c = -29.0 + 40.0 * std::sin(2.0 * M_PI * vib * double(i) / 48000.0);
    const auto ratio = static_cast<float>(std::exp2(c / 1200.0));
    if (i >= from && i < from + span) want += hz * ratio / double(span);
    const float a0 = s.delay_a, b0 = s.delay_b;
    y[i] = s.process_pitch_sync(x[i], ratio, static_cast<float>(hz));
    for (auto [now, before, other] :
         {std::tuple{s.delay_a, a0, s.delay_b}, std::tuple{s.delay_b, b0, s.delay_a}}) {
      // With phase keeping, the quieter head is nudged by at most kFollow (0.005) per sample. That
      // stays inside the 0.01 tolerance, so the nudges are not mistaken for re-seats.
      if (std::fabs(now - before - (1.0f - ratio)) < 0.01f || now <= 16.0f) continue;
      ++reseats;
      const double d = std::fabs(now - other);
      // Unlike the previous test, no lowest/highest exception is allowed: keep_phase_at_limits
      // must keep every seat on the period grid.
      EXPECT_TRUE(d < 0.5 || std::fabs(d - period) < 0.5)
          << "reseat at " << now << " other " << other << " sample " << i;
    }
  }
  EXPECT_GT(reseats, 10);
  // Within 3 cents; the clamped seats read about 15 cents flat here.
  EXPECT_NEAR(1200.0 * std::log2(test::zero_crossing_hz(y, from, span) / want), 0.0, 3.0);
}

TEST(GranularPitchShifterTest, ReturnsToUnityByMergingThenCreepsToCentre) {
  GranularPitchShifter s(1536);
  const auto x = noise(20000);
  for (std::size_t i = 0; i < 3001; ++i) s.process_pitch_sync(x[i], 1.3f, 0.0f);
  ASSERT_GT(std::fabs(s.delay_a - s.delay_b), 0.5f);
  std::size_t merged_at = 0;
  for (std::size_t i = 3001; i < 20000; ++i) {
    s.process_pitch_sync(x[i], 1.0f, 0.0f);
    if (merged_at == 0 && s.delay_a == s.delay_b) merged_at = i - 3000;
  }
  EXPECT_GT(merged_at, 0u);
  // Merging moves φ by 0.003 per sample toward the nearest of 0, 0.5 or 1. The farthest that can
  // be is 0.25, so the merge takes at most about 84 calls.
  EXPECT_LE(merged_at, 84u);
  // After merging, pitch 0 lets the heads creep 0.25 samples per call back to the centre 96.
  EXPECT_LE(std::fabs(s.delay_a - 96.0f), 1.0f);
  EXPECT_EQ(s.delay_a, s.delay_b);

  // With a pitch given the merged heads stay where they are.
  GranularPitchShifter p(1536);
  for (std::size_t i = 0; i < 3001; ++i) p.process_pitch_sync(x[i], 1.3f, 0.0f);
  for (std::size_t i = 3001; i < 3200; ++i) p.process_pitch_sync(x[i], 1.0f, 0.0f);
  const float parked = p.delay_a;
  // By sample 3200 the merge has finished. The creep runs only when pitch_hz is exactly 0, so a
  // pitch of 220 leaves the parked delay unchanged.
  for (std::size_t i = 3200; i < 6000; ++i) p.process_pitch_sync(x[i], 1.0f, 220.0f);
  EXPECT_EQ(p.delay_a, parked);
}

TEST(GranularPitchShifterTest, OutOfRangePitchKeepsTheLastPeriod) {
  GranularPitchShifter s(760);
  s.process_pitch_sync(0.0f, 1.0f, 60.0f);
  EXPECT_EQ(s.period, 0.0f);
  s.process_pitch_sync(0.0f, 1.0f, 200.0f);
  EXPECT_EQ(s.period, 240.0f);
  // 60 Hz and 800 Hz lie outside 68..750, 0 means unknown, and every comparison with NaN is false.
  // None of them replaces the stored period.
  for (float hz : {60.0f, 800.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    s.process_pitch_sync(0.0f, 1.0f, hz);
    EXPECT_EQ(s.period, 240.0f) << hz;
  }
}

TEST(GranularPitchShifterTest, NonFiniteRatioKeepsHeadsInsideTheLine) {
  GranularPitchShifter s(1536);
  const auto x = noise(3000);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  // State carries over from one bad ratio to the next. An infinite ratio clamps to slope −1 (for
  // +∞) or 0.65 (for −∞).
  for (float r : bad) {
    for (std::size_t i = 0; i < 200; ++i) {
      const float y = s.process_pitch_sync(x[i], r, 0.0f);
      ASSERT_TRUE(std::isfinite(y));
      ASSERT_GE(s.delay_a, 16.0f);
      ASSERT_LE(s.delay_a, 4064.0f);
      ASSERT_GE(s.delay_b, 16.0f);
      ASSERT_LE(s.delay_b, 4064.0f);
    }
  }
  // Checks that no non-finite value is left in the state once the ratio is ordinary again.
  for (std::size_t i = 0; i < 3000; ++i)
    ASSERT_TRUE(std::isfinite(s.process_pitch_sync(x[i], 1.2f, 0.0f)));
}

// The crossfade window uses its own sine; it must match the library's to
// single precision over the whole phase range, and hit 0 and 1 exactly
// where a head is silent or alone.
TEST(GranularPitchShifterTest, WindowSineMatchesTheLibrary) {
  double worst = 0.0;
  for (int k = 0; k <= 200000; ++k) {
    const float u = static_cast<float>(k) / 200000.0f;
    const double want = std::sin(M_PI * static_cast<double>(u));
    worst = std::max(worst, std::fabs(static_cast<double>(sin_pi(u)) - want));
  }
  EXPECT_LT(worst, 1.5e-7);
  // Folding gives v = 0 at u = 0 and u = 1, and y = 0 at u = 0.5. Those return exactly 0 and 1,
  // which the exact delay test relies on for weight_a.
  EXPECT_EQ(sin_pi(0.0f), 0.0f);
  EXPECT_EQ(sin_pi(0.5f), 1.0f);
  EXPECT_EQ(sin_pi(1.0f), 0.0f);
}

// The stereo-pair call steps the heads once for both channels; its outputs
// and states must be those of two separate calls, whether the two shifters
// start in step or not, through shifting, merging and pitch changes.
TEST(GranularPitchShifterTest, PairCallEqualsTwoSeparateCalls) {
  struct Segment {
    float ratio;
    float pitch_hz;
    std::size_t samples;
  };
  // The segments cover 8600 samples: unity, shifting with and without pitch, merging with pitch,
  // creeping back, and the maximum ratio.
  const Segment segments[] = {{1.0f, 0.0f, 300},  {1.12f, 0.0f, 2500}, {0.8f, 200.0f, 2500},
                              {1.0f, 200.0f, 600}, {1.0f, 0.0f, 1200},  {2.0f, 0.0f, 1500}};
  for (const bool start_in_step : {true, false}) {
    SCOPED_TRACE(start_in_step ? "in step" : "one call apart");
    GranularPitchShifter pair_a(1536), pair_b(1536), solo_a(1536), solo_b(1536);
    // One extra call on both B shifters puts pair_b out of step with pair_a, so the pair call must
    // take its separate path. solo_b gets the same call so that it still matches pair_b.
    if (!start_in_step) {
      pair_b.process_pitch_sync(0.25f, 1.3f, 0.0f);
      solo_b.process_pitch_sync(0.25f, 1.3f, 0.0f);
    }
    const auto left = noise(10000);
    const auto right = test::sine(330.0, 10000);
    std::size_t i = 0;
    for (const Segment& seg : segments) {
      for (std::size_t n = 0; n < seg.samples; ++n, ++i) {
        float ya = 0.0f, yb = 0.0f;
        GranularPitchShifter::process_pitch_sync_pair(pair_a, pair_b, left[i], right[i], seg.ratio,
                                                      seg.pitch_hz, ya, yb);
        ASSERT_EQ(ya, solo_a.process_pitch_sync(left[i], seg.ratio, seg.pitch_hz)) << i;
        ASSERT_EQ(yb, solo_b.process_pitch_sync(right[i], seg.ratio, seg.pitch_hz)) << i;
      }
    }
    for (const auto& [p, s] : {std::pair{&pair_a, &solo_a}, std::pair{&pair_b, &solo_b}}) {
      EXPECT_EQ(p->write_pos, s->write_pos);
      EXPECT_EQ(p->xfade_phase, s->xfade_phase);
      EXPECT_EQ(p->delay_a, s->delay_a);
      EXPECT_EQ(p->delay_b, s->delay_b);
      EXPECT_EQ(p->period, s->period);
      // The lines are compared too, because each pair call writes each channel's own input while
      // sharing the head state.
      EXPECT_EQ(p->line, s->line);
    }
  }
}

}  // namespace
}  // namespace korvex
