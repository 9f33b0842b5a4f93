/*
 * Tests the compressor's settings and static curve against worked numbers. It then drives a whole
 * VoiceDynamics with a steady sine through a fixture that prepares a block and runs each sample
 * through both halves in order.
 */
#include "voicechain/voice_dynamics.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

TEST(CompressorSettingsTest, SlopeFloorAndKneeClamps) {
  struct Case {
    const char* what;
    float ratio, bpm, thresh_db, peak_red, rvox_db;
    float amount, knee, slope;
  };
  // At 60 bpm the offset is −0.2, so ratio 1 becomes 0.8 and the 1.5 floor gives slope 1/3. At 200
  // bpm, 1.25 hits the same floor. Ratio 20 clamps to 8, giving slope 0.875, which is capped at
  // 0.85. −60 dB clamps to −40 dB, so the knee of 0.0068 is lifted to 0.064. Peak 10 with −24 dB
  // sums to 2.32, which is clamped to 1.65.
  const Case cases[] = {
      {"ratio 1 in a slow song still compresses at 1.5:1", 1.0f, 60.0f, -18.0f, 5.1f, -8.0f,
       1.0f, 0.68f * 0.125893f, 1.0f / 3.0f},
      {"ratio 1 in a fast song: same floor", 1.0f, 200.0f, -18.0f, 5.1f, -8.0f, 1.0f,
       0.68f * 0.125893f, 1.0f / 3.0f},
      {"ratio 4 at the neutral tempo", 4.0f, 95.0f, -18.0f, 5.1f, -8.0f, 1.0f,
       0.68f * 0.125893f, 0.75f},
      {"steep ratio capped", 20.0f, 200.0f, -18.0f, 5.1f, -8.0f, 1.0f, 0.68f * 0.125893f,
       0.85f},
      {"high threshold, smallest amount: knee at its top", 4.0f, 95.0f, -3.0f, 0.0f, 0.0f, 0.4f,
       0.155f, 0.75f},
      {"low threshold: knee at its bottom", 4.0f, 95.0f, -60.0f, 5.1f, -8.0f, 1.0f, 0.064f,
       0.75f},
      {"largest amount", 4.0f, 95.0f, -12.0f, 10.0f, -24.0f, 1.65f,
       0.68f * 0.2511886f / std::sqrt(1.65f), 0.75f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DspParams p;
    p.comp_ratio = c.ratio;
    p.bpm = c.bpm;
    p.comp_thresh_db = c.thresh_db;
    p.tc_cla3a_peak_red = c.peak_red;
    p.tc_rvox_comp_db = c.rvox_db;
    const CompressorSettings s = compressor_settings(p);
    EXPECT_NEAR(s.amount, c.amount, 1e-5f);
    EXPECT_NEAR(s.knee, c.knee, 1e-5f);
    EXPECT_NEAR(s.knee_lo, 0.74f * c.knee, 1e-5f);
    EXPECT_NEAR(s.knee_hi, 1.34f * c.knee, 1e-5f);
    EXPECT_NEAR(s.slope, c.slope, 1e-5f);
  }
}

TEST(CompressorSettingsTest, GainCurveFollowsTheSlopeAboveTheKnee) {
  DspParams p;
  p.comp_ratio = 1.0f;
  p.bpm = 60.0f;
  const CompressorSettings s = compressor_settings(p);
  EXPECT_EQ(compressor_gain(s, s.knee_lo), 1.0f);
  EXPECT_LT(compressor_gain(s, 0.5f * (s.knee_lo + s.knee_hi)), 1.0f);
  // Above the knee (and below the peak stage) doubling the level raises the
  // output by 2^(1 − slope): 1.5:1 here.
  const float l = 1.01f * s.knee_hi;
  // Keeps both levels below the peak stage's 0.26 so only the slope is measured.
  ASSERT_LT(2.0f * l, 0.26f);
  // The gain ratio (1/2)^slope times the doubled input gives 2^(1 − slope).
  const float out_ratio = compressor_gain(s, 2.0f * l) * 2.0f / compressor_gain(s, l);
  EXPECT_NEAR(out_ratio, std::pow(2.0f, 1.0f / 1.5f), 1e-4f);
  // However loud, the reduction stops at 0.24.
  EXPECT_NEAR(compressor_gain(s, 100.0f), 0.24f, 1e-6f);
}

// One dynamics stage fed a steady voice: the gate believes it, the beat is
// silent.
class VoiceDynamicsTest : public ::testing::Test {
 protected:
  void prepare(const DspParams& p) {
    params_ = p;
    const VoiceAnalysis va = analyze_voice(p, 0.0f, 0, 0.0f);
    ToneDesign tone;
    tone.air_shelf_db = 0.0f;
    dyn_.prepare_block(p, va, tone);
    ctx_.voice_presence = 1.0f;
    ctx_.presence = 1.0f;
    ctx_.floor_gain = 0.2f;
    ctx_.blend = 1.0f;
    // Pole coefficients exp(−1/n) for n of 480, 4800 and 7680 samples, i.e. 10, 100 and 160 ms at
    // 48 samples per ms.
    ctx_.comp_attack = std::exp(-1.0f / (10.0f * 48.0f));
    ctx_.comp_release_fast = std::exp(-1.0f / (100.0f * 48.0f));
    ctx_.comp_release_slow = std::exp(-1.0f / (160.0f * 48.0f));
  }
  float step(float x) {
    // The envelope is updated before either half, because both halves read it from the context.
    ctx_.input_env = env_.process(x);
    const float v = dyn_.process_pre_tone(x, ctx_);
    return dyn_.process_post_tone(v, 0.0f, ctx_);
  }
  DspParams params_;
  VoiceDynamics dyn_;
  StageContext ctx_;
  LevelFollower env_{0.0042f, 0.00025f};
};

TEST_F(VoiceDynamicsTest, CompressorReducesALoudVoiceAndReportsIt) {
  DspParams p;
  p.deesser_enabled = false;
  prepare(p);
  float max_db = 0.0f;
  // One second of a 0.5-amplitude 300 Hz tone, tracking the largest reduction reported.
  for (int i = 0; i < 48000; ++i) {
    step(0.5f * std::sin(kTwoPi * 300.0f * i / 48000.0f));
    max_db = std::max(max_db, dyn_.comp_reduction_db());
  }
  EXPECT_GT(max_db, 3.0f);
  // The ceiling is the curve's 0.24 floor, with a little slack for rounding.
  EXPECT_LE(max_db, -20.0f * std::log10(0.24f) + 1e-3f);

  p.comp_enabled = false;
  prepare(p);
  step(0.5f);
  // One sample is enough here: process_pre_tone clears the flag, and with the compressor off
  // nothing sets it again.
  EXPECT_EQ(dyn_.comp_reduction_db(), 0.0f);
}

}  // namespace
}  // namespace korvex
