/*
 * Table-driven checks of voicing_of and analyze_voice. Each case sets only the fields it varies
 * and compares the derived formant, pitch-weight and vibrato values with worked numbers, which
 * pins the constants in analyze_voice.
 */
#include "voicechain/voice_analysis.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(VoiceAnalysisTest, FormantScaleWithVoiceProfiles) {
  struct Case {
    const char* what;
    float scale;
    std::uint8_t profile;
    float fs, fsm, brightness;
  };
  // Worked case: 0.94 lies within 0.04 of 0.96, so profile 1 subtracts 0.04, giving 0.90, a floor
  // of 0.90 and brightness (0.90 − 0.82)/0.22. 1.05 is 0.09 away, so its profile is dropped.
  const Case cases[] = {
      {"profile 2 near neutral", 0.93f, 2, 0.86f, 0.9f, 0.04f / 0.22f},
      {"profile ignored far from neutral", 1.05f, 2, 1.05f, 1.05f, 1.0f},
      {"profile 1", 0.94f, 1, 0.90f, 0.90f, 0.08f / 0.22f},
      {"profile 3", 0.96f, 3, 0.85f, 0.90f, 0.03f / 0.22f},
      {"unknown profile", 0.96f, 4, 0.96f, 0.96f, 0.14f / 0.22f},
      {"no profile", 0.94f, 0, 0.94f, 0.94f, 0.12f / 0.22f},
      {"clamped low", 0.5f, 0, 0.82f, 0.9f, 0.0f},
      {"clamped high", 1.4f, 0, 1.08f, 1.08f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DspParams p;
    p.tc_formant_scale = c.scale;
    p.tc_voice_profile = c.profile;
    // Pitch, run and phase are zero, so only the formant fields vary here.
    const VoiceAnalysis a = analyze_voice(p, 0.0f, 0, 0.0f);
    EXPECT_NEAR(a.formant_scale, c.fs, 1e-5f);
    EXPECT_NEAR(a.formant_floor, c.fsm, 1e-5f);
    EXPECT_NEAR(a.brightness, c.brightness, 1e-5f);
  }
}

TEST(VoiceAnalysisTest, HighAndLowVoiceWeights) {
  struct Case {
    float hz, hv, lv;
  };
  // At 250 Hz hv is 55/125 = 0.44, and at 110 Hz lv is 45/75 = 0.6. 68 Hz and 155 Hz fall outside
  // lv's open range, and 170 Hz sits between the two ranges.
  const Case cases[] = {
      {250.0f, 0.44f, 0.0f}, {195.0f, 0.0f, 0.0f}, {200.0f, 0.04f, 0.0f}, {400.0f, 1.0f, 0.0f},
      {110.0f, 0.0f, 0.6f},  {80.0f, 0.0f, 1.0f},  {68.0f, 0.0f, 0.0f},   {155.0f, 0.0f, 0.0f},
      {170.0f, 0.0f, 0.0f},  {0.0f, 0.0f, 0.0f},
  };
  const DspParams p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    const VoiceAnalysis a = analyze_voice(p, c.hz, 0, 0.0f);
    EXPECT_NEAR(a.high_voice, c.hv, 1e-6f);
    EXPECT_NEAR(a.low_voice, c.lv, 1e-6f);
  }
}

TEST(VoiceAnalysisTest, VibratoTiltNeedsTheSwitchAndAHeldNote) {
  struct Case {
    bool vibrato;
    std::uint64_t run;
    float phase, tilt;
  };
  // A run of 60000 saturates t at 1, and phase 0.5 makes the cosine −1. A run of 24000 fails the
  // strict greater-than-24000 test.
  const Case cases[] = {
      {true, 36000, 0.0f, 0.225f},   // halfway up the smoothstep
      {true, 60000, 0.5f, -0.45f},   // fully in, opposite phase
      {true, 24000, 0.0f, 0.0f},     // not held long enough
      {false, 60000, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.ngan_giong_vibrato = c.vibrato;
    EXPECT_NEAR(analyze_voice(p, 200.0f, c.run, c.phase).vibrato_tilt, c.tilt, 1e-6f)
        << c.run << " " << c.phase;
  }
}

TEST(VoiceAnalysisTest, OnlyModesTwoAndThreeAreVoicingsOfTheirOwn) {
  EXPECT_EQ(voicing_of(0), Voicing::kDefault);
  EXPECT_EQ(voicing_of(1), Voicing::kDefault);
  EXPECT_EQ(voicing_of(2), Voicing::kTwo);
  EXPECT_EQ(voicing_of(3), Voicing::kThree);
  // Any mode other than 2 or 3, including 4, falls back to the default.
  EXPECT_EQ(voicing_of(4), Voicing::kDefault);
}

}  // namespace
}  // namespace korvex
