/*
 * Tests VoiceTone against worked numbers. It checks each voicing's band set and ToneDesign, the
 * bass-band and air-compensator rules, the warmth offset for a high singer, the dynamic cuts on a
 * harsh tone against a soft one, and voicing 3's widening Q. band_named turns text names into
 * members so the case tables can list bands.
 */
#include "voicechain/voice_tone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

struct Expected {
  std::string band;
  float hz, q, db;
};

const DesignedBand& band_named(const VoiceTone& t, const std::string& name) {
  if (name == "warmth") return t.warmth_eq;
  if (name == "box") return t.box_eq;
  if (name == "nasal") return t.nasal_eq;
  if (name == "presence") return t.presence_dyn;
  if (name == "harsh") return t.harsh_dyn;
  // "cleanN" and otherwise "bodyN"; at() throws on a bad index, so a mistyped case fails instead
  // of reading past the array.
  if (name.rfind("clean", 0) == 0) return t.clean_eq.at(std::stoul(name.substr(5)));
  return t.body_eq.at(std::stoul(name.substr(4)));
}

struct VoicingCase {
  std::string what;
  std::uint8_t mode;
  bool pk;
  float f0;
  float eq_low_db;
  std::vector<Expected> bands;
  ToneDesign design;
};

// Default parameters (formant scale 0.94, air gain 2 dB, "mannym" on), a
// singer at 250 Hz (high-voice weight 0.44) or 110 Hz (low-voice weight 0.6).
TEST(VoiceToneTest, EachVoicingDesignsItsBandSet) {
  const std::vector<VoicingCase> cases = {
      {"default, high voice", 1, false, 250.0f, 0.0f,
       {{"warmth", 215.0f, 0.7f, 1.236f},
        {"box", 451.2f, 1.15f, -2.052f},
        {"nasal", 1450.0f, 0.8f, -1.024f},
        {"clean0", 314.9f, 1.35f, -1.118f},
        {"clean1", 625.1f, 1.1f, -3.25f},
        {"clean2", 1522.8f, 1.3f, -1.75f},
        {"clean3", 2397.0f, 1.1f, -2.75f},
        {"clean4", 521.7f, 1.2f, -1.521f},
        {"body0", 196.5f, 0.7f, 0.6494545f},
        {"body1", 437.1f, 1.35f, -1.218f},
        {"body2", 3600.0f, 0.75f, 0.0898182f},
        // Not designed at block start in this voicing: still as built.
        {"presence", 1450.0f, 0.7f, 0.0f},
        {"harsh", 2650.0f, 0.65f, 0.0f}},
       {8500.0f, 1.7f, 10800.0f, 114.68f}},
      {"default (mode 0), low voice", 0, false, 110.0f, 0.0f,
       {{"warmth", 197.4f, 0.7f, 0.8f},
        {"clean0", 314.9f, 1.35f, -1.46f},
        {"body0", 183.3f, 0.7f, 0.3454545f}},
       {8500.0f, 1.7f, 10800.0f, 114.68f}},
      {"voicing 2", 2, false, 250.0f, 0.0f,
       {{"warmth", 201.158f, 0.72f, 2.902f},
        {"box", 462.0f, 0.78f, -2.47f},
        {"presence", 1600.0f, 0.75f, 0.2f},
        {"harsh", 3520.0f, 0.58f, 2.04f}},
       {8127.0f, 3.895f, 15800.0f, 114.68f}},
      {"voicing 2, ducking mode, low shelf pushed to its clamp", 2, true, 250.0f, 4.0f,
       {{"warmth", 201.158f, 0.72f, 4.5f},
        {"box", 462.0f, 0.78f, -1.1f},
        {"presence", 1600.0f, 0.75f, -2.15f},
        {"harsh", 3520.0f, 0.58f, -1.65f}},
       {8127.0f, 2.25f, 15800.0f, 114.68f}},
      {"voicing 3", 3, false, 250.0f, 0.0f,
       {{"warmth", 216.56f, 0.7f, 2.3854545f},
        {"box", 420.18f, 0.84f, -3.949f},
        {"clean1", 554.6f, 0.99f, -4.621f},
        {"presence", 1485.2f, 1.05f, -2.954f},
        {"harsh", 2425.2f, 1.05f, -2.4536545f}},
       {8240.0f, 2.246f, 10800.0f, 114.68f}},
  };
  for (const VoicingCase& c : cases) {
    SCOPED_TRACE(c.what);
    DspParams p;
    p.audio_chain_mode = c.mode;
    p.pk_mode_ducking = c.pk;
    p.eq_low_db = c.eq_low_db;
    VoiceTone tone;
    // Zero envelope, presence and sizzle leave the air compensation at 0, so the default shelf is
    // 0.3·2 + 1.1 = 1.7 dB; voicing 3 adds 0.546 to reach 2.246.
    tone.prepare_block(p, analyze_voice(p, c.f0, 0, 0.0f), 0.0f, 0.0f, 0.0f);
    for (const Expected& e : c.bands) {
      SCOPED_TRACE(e.band);
      const DesignedBand& b = band_named(tone, e.band);
      EXPECT_NEAR(b.freq_hz, e.hz, e.hz * 1e-5f);
      EXPECT_NEAR(b.q, e.q, 1e-5f);
      EXPECT_NEAR(b.gain_db, e.db, 1e-4f);
      // Comparing coefficients with a fresh design shows the filter itself was redesigned, not
      // only its stored fields.
      const Biquad want = Biquad::peaking(e.hz, e.q, e.db);
      EXPECT_NEAR(b.filter.b0, want.b0, 1e-5f);
      EXPECT_NEAR(b.filter.a1, want.a1, 1e-5f);
      EXPECT_NEAR(b.filter.a2, want.a2, 1e-5f);
    }
    EXPECT_NEAR(tone.design().air_shelf_hz, c.design.air_shelf_hz, 1e-3f);
    EXPECT_NEAR(tone.design().air_shelf_db, c.design.air_shelf_db, 1e-4f);
    EXPECT_NEAR(tone.design().air_lowpass_hz, c.design.air_lowpass_hz, 1e-3f);
    EXPECT_NEAR(tone.design().bass_band_hz, c.design.bass_band_hz, 1e-3f);
  }
}

TEST(VoiceToneTest, BassBandFollowsTheFormantScaleWithoutTheFloor) {
  struct Case {
    float rbass_hz, scale, hz;
  };
  const Case cases[] = {
      {60.0f, 0.94f, 122.0f * 0.94f},  // raised to 122 Hz first
      {60.0f, 0.82f, 108.0f},          // 122·0.82 = 100 → lower clamp
      {150.0f, 1.0f, 150.0f},
      {200.0f, 1.0f, 152.0f},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.tc_rbass_freq_hz = c.rbass_hz;
    p.tc_formant_scale = c.scale;
    VoiceTone tone;
    tone.prepare_block(p, analyze_voice(p, 0.0f, 0, 0.0f), 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(tone.design().bass_band_hz, c.hz, 1e-3f) << c.rbass_hz << " " << c.scale;
  }
}

TEST(VoiceToneTest, AirCompensatorPullsTheShelfDownOnSizzleAndLiftsAQuietVoice) {
  struct Case {
    const char* what;
    bool enabled;
    float sizzle, presence, env, comp_db;
  };
  // Sensitivity 0.65: u = (1.2 − 0.325)·0.068 = 0.0595; max cut clamped to 2 dB.
  const Case cases[] = {
      {"heavy sizzle: full cut", true, 0.5f, 0.0f, 0.0f, -2.0f},
      {"some sizzle", true, 0.0595f * 1.5f, 0.0f, 0.0f, -2.0f * 0.5f / 2.5f},
      {"quiet present voice", true, 0.0f, 0.9f, 0.04f, 0.43f},
      {"no voice", true, 0.0f, 0.5f, 0.04f, 0.0f},
      {"disabled", false, 0.5f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DspParams p;
    p.air_compensator_enabled = c.enabled;
    VoiceTone tone;
    tone.prepare_block(p, analyze_voice(p, 0.0f, 0, 0.0f), c.env, c.presence, c.sizzle);
    EXPECT_NEAR(tone.air_compensation_db(), c.comp_db, 1e-4f);
    // 1.7 dB is the default shelf without compensation, so each case's shelf is that plus its
    // compensation, clamped.
    EXPECT_NEAR(tone.design().air_shelf_db, clampf(c.comp_db + 1.7f, -3.0f, 2.8f), 1e-4f);
  }
}

TEST(VoiceToneTest, HighSingerGetsWarmthBackWhateverTheDetectorsSay) {
  DspParams p;
  VoiceTone tone;
  const VoiceAnalysis va = analyze_voice(p, 250.0f, 0, 0.0f);
  tone.prepare_block(p, va, 0.0f, 0.0f, 0.0f);
  // A boomy low tone would pull the offset down for a lower singer.
  for (int i = 0; i < 16 * 400; ++i) {
    // The input envelope is fixed at 0.2 while the loud 220 Hz tone raises r, yet the high-voice
    // branch still decides the target.
    tone.process(0.3f * std::sin(kTwoPi * 220.0f * i / 48000.0f), 0.2f, i % 16 == 0);
  }
  EXPECT_NEAR(tone.warmth_offset, 0.594f, 1e-3f);
  // The band's gain must be the block base of 1.236 dB plus the glided offset.
  EXPECT_NEAR(tone.warmth_eq.gain_db, 1.236f + tone.warmth_offset, 1e-5f);
}

// A 2650 Hz tone is all presence and harshness, a soft 200 Hz tone none.
struct DynamicCase {
  std::uint8_t mode;
  float presence_floor, harsh_floor;  // deepest cuts the voicing allows
  float max_ratio;  // output with the dynamic bands over output without, harsh input
};

class DynamicBandsTest : public ::testing::TestWithParam<DynamicCase> {
 protected:
  // Runs one second of the tone, returns the output. Without `dynamic` the
  // bands keep their block design.
  std::vector<float> run(float hz, float amp, bool dynamic = true) {
    DspParams p;
    p.audio_chain_mode = GetParam().mode;
    tone_ = VoiceTone{};
    tone_.prepare_block(p, analyze_voice(p, 0.0f, 0, 0.0f), 0.0f, 0.0f, 0.0f);
    // The base is read back after prepare_block; in the default voicing it is still the
    // constructor's 0 dB.
    presence_base_ = tone_.presence_dyn.gain_db - tone_.presence_cut;
    harsh_base_ = tone_.harsh_dyn.gain_db - tone_.harsh_cut;
    LevelFollower env(0.0042f, 0.00025f);
    std::vector<float> y(48000);
    for (std::size_t i = 0; i < y.size(); ++i) {
      const float x = amp * std::sin(kTwoPi * hz * static_cast<float>(i) / 48000.0f);
      // With dynamic false, update is never set, so the bands keep their block design.
      y[i] = tone_.process(x, env.process(x), dynamic && i % 16 == 0);
    }
    return y;
  }
  static float peak(const std::vector<float>& y, std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, std::fabs(y[i]));
    return m;
  }
  VoiceTone tone_;
  float presence_base_ = 0.0f;
  float harsh_base_ = 0.0f;
};

TEST_P(DynamicBandsTest, CutOnAHarshInput) {
  const std::vector<float> fixed = run(2650.0f, 0.3f, false);
  const std::vector<float> y = run(2650.0f, 0.3f);
  const DynamicCase& c = GetParam();
  // Each cut must reach more than 40% of its floor and never pass it.
  EXPECT_LT(tone_.presence_cut, 0.4f * c.presence_floor);
  EXPECT_LT(tone_.harsh_cut, 0.4f * c.harsh_floor);
  EXPECT_GE(tone_.presence_cut, c.presence_floor - 1e-4f);
  EXPECT_GE(tone_.harsh_cut, c.harsh_floor - 1e-4f);
  EXPECT_NEAR(tone_.presence_dyn.gain_db, presence_base_ + tone_.presence_cut, 1e-4f);
  EXPECT_NEAR(tone_.harsh_dyn.gain_db, harsh_base_ + tone_.harsh_cut, 1e-4f);
  // Compared over the last 100 ms of the second, after the glides have settled.
  EXPECT_LT(peak(y, 43200, 48000), c.max_ratio * peak(fixed, 43200, 48000));
}

TEST_P(DynamicBandsTest, LeaveASoftInputAlone) {
  const std::vector<float> y = run(200.0f, 0.05f);
  // The soft low tone must produce no cut at all.
  EXPECT_EQ(tone_.presence_cut, 0.0f);
  EXPECT_EQ(tone_.harsh_cut, 0.0f);
  EXPECT_EQ(tone_.presence_dyn.gain_db, presence_base_);
  EXPECT_EQ(tone_.harsh_dyn.gain_db, harsh_base_);
}

INSTANTIATE_TEST_SUITE_P(Voicings, DynamicBandsTest,
                         ::testing::Values(DynamicCase{1, -7.5f, -10.0f, 0.5f},
                                           DynamicCase{2, -0.8f, -1.2f, 0.95f},
                                           DynamicCase{3, -7.5f, -10.0f, 0.5f}),
                         [](const auto& info) { return "mode" + std::to_string(info.param.mode); });

TEST(VoiceToneTest, VoicingThreeWidensADeepCut) {
  DspParams p;
  p.audio_chain_mode = 3;
  VoiceTone tone;
  // Set before prepare_block, because voicing 3 designs its dynamic bands at block start from the
  // current cuts.
  tone.presence_cut = -6.0f;
  tone.harsh_cut = -8.0f;
  tone.prepare_block(p, analyze_voice(p, 0.0f, 0, 0.0f), 0.0f, 0.0f, 0.0f);
  // A 6 dB cut gives (3.9 + 3.0464)/8.38 ≈ 0.829, and the 8 dB harsh cut gives ≈ 0.748, both below
  // the 1.05 and 1.28 Q maxima.
  EXPECT_NEAR(tone.presence_dyn.q, (0.65f * 6.0f + 3.0464f) / (6.0f + 2.38f), 1e-5f);
  EXPECT_NEAR(tone.harsh_dyn.q, (0.65f * 8.0f + 2.709f) / (8.0f + 2.58f), 1e-5f);
  EXPECT_LT(tone.presence_dyn.q, 1.05f);
  EXPECT_LT(tone.harsh_dyn.q, 1.05f);
}

}  // namespace
}  // namespace korvex
