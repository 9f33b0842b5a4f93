/*
 * Checks the flanger's echo delay and its bounded feedback line, the radio switch logic including
 * the DJ megaphone mode, and the harmony limiter's gain. Each check uses a fresh VoiceEffects with
 * only the relevant switches set.
 */
#include "voicechain/voice_effects.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvex {
namespace {

DspParams flanger_on() {
  DspParams p;
  p.tc_remix_flanger = true;
  return p;
}

TEST(VoiceEffectsTest, FlangerEchoSitsAbout105SamplesBack) {
  VoiceEffects fx;
  fx.prepare_block(flanger_on());
  float y[200];
  // A unit impulse: the dry half gives 0.5 at once, and the wet half arrives only when the read
  // point reaches it.
  for (int i = 0; i < 200; ++i) y[i] = fx.process(i == 0 ? 1.0f : 0.0f);
  EXPECT_FLOAT_EQ(y[0], 0.5f);
  // Nothing may leak out before the delay at this phase has passed.
  for (int i = 1; i < 105; ++i) ASSERT_EQ(y[i], 0.0f) << i;
  // Read point about 105.6 samples back (the sweep has just begun),
  // interpolated across the line's wrap: the echo splits between two
  // samples whose weights add up to one.
  EXPECT_GT(y[105], 0.1f);
  EXPECT_GT(y[106], 0.1f);
  EXPECT_NEAR(y[105] + y[106], 0.5f, 1e-3f);  // the sweep moves ~0.001 per sample
  for (int i = 107; i < 200; ++i) ASSERT_EQ(y[i], 0.0f) << i;
}

TEST(VoiceEffectsTest, FlangerLineStaysBoundedOnALoudVoice) {
  // At 1.4 the input alone stays below the bound, but its feedback piles up past it. At 8.0 it
  // exceeds the bound on the first push.
  for (float amp : {1.4f, 8.0f}) {
    VoiceEffects fx;
    fx.prepare_block(flanger_on());
    float line_peak = 0.0f;
    for (int i = 0; i < 48000; ++i) {
      // A square wave slow enough for the feedback to pile up.
      const float x = ((i / 2400) % 2 == 0) ? amp : -amp;
      const float y = fx.process(x);
      // The dry part is 0.5·amp, and the wet part is read from a line clamped to the bound.
      ASSERT_LE(std::fabs(y), 0.5f * amp + 0.5f * VoiceEffects::kFlangerBound) << i;
      if (i % 1024 == 0) {
        for (float s : fx.flanger_line().samples()) line_peak = std::max(line_peak, std::fabs(s));
      }
    }
    for (float s : fx.flanger_line().samples()) line_peak = std::max(line_peak, std::fabs(s));
    // The peak equals the bound exactly, so the clamp is reached at both amplitudes.
    EXPECT_EQ(line_peak, VoiceEffects::kFlangerBound) << amp;
  }
}

TEST(VoiceEffectsTest, RadioFollowsItsSwitchAndTheMegaphoneMode) {
  struct Case {
    bool lofi, dj_vocal;
    const char* mode;
    bool radio;
  };
  // A numbered mode label also matches, but lowercase does not.
  const Case cases[] = {
      {false, true, "Megaphone", true},
      {false, true, "07 - Megaphone Voice", true},
      {false, false, "Megaphone", false},  // DJ voice effects off
      {false, true, "megaphone", false},   // case matters
      {false, true, "08 - Up-Down Delay", false},
      {true, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DspParams p;
    p.tc_lofi_radio = c.lofi;
    p.dj_fx_vocal = c.dj_vocal;
    p.dj_fx_mode = c.mode;
    VoiceEffects fx;
    fx.prepare_block(p);
    EXPECT_EQ(fx.radio_on(), c.radio);
    bool changed = false;
    for (int i = 0; i < 480; ++i) {
      const float x = 0.3f * std::sin(6.2831853f * 1000.0f * i / 48000.0f);
      // Any sample differing from the input counts as the radio acting. With radio off, process
      // returns its input unchanged.
      changed |= fx.process(x) != x;
    }
    EXPECT_EQ(changed, c.radio);
  }
}

TEST(VoiceEffectsTest, HarmonyLimiterOnlyForLoudSinging) {
  struct Case {
    bool harmony;
    float env, gain;
  };
  // An envelope of 0.5 is under 0.58, so nothing changes, while 5.0 clamps the gain to 0.88. With
  // the switch off, even 5.0 stays at unity.
  const Case cases[] = {
      {true, 0.5f, 1.0f},
      {true, 1.0f, std::pow(0.58f, 0.2f)},
      {true, 5.0f, 0.88f},
      {false, 5.0f, 1.0f},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.chong_be_harmony = c.harmony;
    VoiceEffects fx;
    fx.prepare_block(p);
    float l = 0.5f, r = -0.25f;
    fx.limit_harmony(l, r, c.env);
    EXPECT_NEAR(l, 0.5f * c.gain, 1e-6f) << c.env;
    EXPECT_NEAR(r, -0.25f * c.gain, 1e-6f) << c.env;
  }
}

}  // namespace
}  // namespace korvex
