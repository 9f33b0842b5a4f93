/*
 * Tests PitchCorrector with GoogleTest: the static scale quantiser, the per-sample lead autotune,
 * the stereo harmony stage fed with the lead's output, the stereo chorus, and the correction
 * styles. Each fixture owns a DspParams and a PitchCorrector. It feeds synthetic tones from the
 * test helpers one sample at a time. Then it checks either public state fields or the rendered
 * audio, measured by zero crossings, tone amplitude or level. State carries over between calls, so
 * tests make a new corrector whenever a case must start from scratch. All timings assume 48000
 * samples per second, so 48000 samples are one second and 48 samples are one millisecond.
 */
#include "voice/pitch_corrector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "voice/test_tones.hpp"

namespace korvex {
namespace {

// Turns a fractional note number into Hz, with note 69 at `ref`. For example, note 57 gives
// 440·2^(-1) = 220 Hz and note 60 gives about 261.63 Hz. Fractional notes give pitches between
// semitones.
double note_hz(double note, double ref = 440.0) {
  return ref * std::pow(2.0, (note - 69.0) / 12.0);
}
// Moves a frequency by `c` cents. For example, cents(220, -30) = 220·2^(-0.025), which is about
// 216.2 Hz.
double cents(double hz, double c) { return hz * std::pow(2.0, c / 1200.0); }

// ---------------------------------------------------------------------------
// Scale quantisation

TEST(QuantizeToScaleTest, PicksTheNoteOfTheKey) {
  // `root` is a pitch class counted from C, as the case labels show: 0 is C, 2 is D, 9 is A and 11
  // is B.
  struct Case {
    const char* what;
    int root;
    bool minor, chromatic;
    double sung_note;  // fractional note number, reference 440
    double expected_hz;
  };
  // The cases mark the quantiser's boundaries. In C major, C#+0.2 stays on C#, while C#+0.25 and
  // C#+0.3 move to D. 60.7 rounds to C#, but the expected note is C. In A minor, G# 0.3 flat and
  // F# 0.3 sharp are kept as the raised seventh and sixth, but G# 0.4 flat falls to G.
  const Case cases[] = {
      {"A# sung exactly in C major stays", 0, false, false, 70.0, note_hz(70)},
      {"C# + 0.3 in C major goes to D", 0, false, false, 61.3, note_hz(62)},
      {"61.25 in C major goes to D", 0, false, false, 61.25, note_hz(62)},
      {"60.7 rounds to C#, search picks C", 0, false, false, 60.7, note_hz(60)},
      {"C# + 0.2 stays as a sung chromatic note", 0, false, false, 61.2, note_hz(61)},
      {"E + 0.4 in C major is E", 0, false, false, 64.4, note_hz(64)},
      {"G# 0.3 flat in A minor is the raised seventh", 9, true, false, 67.7, note_hz(68)},
      {"G# 0.4 flat in A minor goes to G", 9, true, false, 67.6, note_hz(67)},
      {"F# 0.3 sharp in A minor is the raised sixth", 9, true, false, 66.3, note_hz(66)},
      {"F + 0.45 in D minor stays F", 2, true, false, 65.45, note_hz(65)},
      {"F# - 0.4 in D minor goes to F", 2, true, false, 65.6, note_hz(65)},
      {"same pitch in D major goes to F#", 2, false, false, 65.6, note_hz(66)},
      {"B major wraps the root: A# + 0.3", 11, false, false, 70.3, note_hz(70)},
      {"chromatic: nearest semitone", 2, true, true, 61.45, note_hz(61)},
      {"chromatic: rounds up past the half", 2, true, true, 61.55, note_hz(62)},
  };
  // Each sung note becomes Hz at a 440 reference. The result may differ from the expected
  // frequency by only 1e-5 of that frequency.
  for (const auto& c : cases) {
    const float hz = static_cast<float>(note_hz(c.sung_note));
    EXPECT_NEAR(PitchCorrector::quantize_to_scale(c.root, c.minor, c.chromatic, hz, 440.0f),
                c.expected_hz, c.expected_hz * 1e-5)
        << c.what;
  }
}

// Inputs at 40 Hz and below, including zero and negative values, must come back bit-for-bit
// unchanged, in both scale and chromatic mode.
TEST(QuantizeToScaleTest, LowInputsPassUnchangedAndReferenceIsHonoured) {
  for (bool chromatic : {false, true}) {
    for (float hz : {40.0f, 12.5f, 0.0f, -3.0f}) {
      EXPECT_EQ(PitchCorrector::quantize_to_scale(0, false, chromatic, hz, 440.0f), hz);
    }
  }
  // With a 432 Hz reference, 430 Hz in A minor is expected to land on 432 Hz, the A of that
  // reference.
  EXPECT_NEAR(PitchCorrector::quantize_to_scale(9, true, false, 430.0f, 432.0f), 432.0f, 1e-3f);
}

// ---------------------------------------------------------------------------
// Lead path

class LeadTest : public ::testing::Test {
 protected:
  DspParams params;  // defaults: D minor, autotune on, flex 0.38
  // Tests that need a cleared state assign a new corrector here rather than reusing this one.
  std::unique_ptr<PitchCorrector> pc = std::make_unique<PitchCorrector>();

  // Feeds the samples in order with the same params each time. The corrector keeps its state
  // between calls to run, so a second run continues the same note.
  std::vector<float> run(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = pc->process_lead_autotune(params, x[i]);
    return y;
  }
};

// 220 Hz is A3, which is in the default D minor key. By sample 4800 (100 ms), detection must be
// within 0.5 Hz. The ratio stays exactly 1, and the output must equal the input delayed by 95
// samples, bit for bit. The first 95 outputs are not checked.
TEST_F(LeadTest, PureScaleToneIsDetectedAndPassesAsTheShifterDelay) {
  const auto x = test::sine(220.0, 48000);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = pc->process_lead_autotune(params, x[i]);
    if (i == 4800) {
      EXPECT_NEAR(pc->detected_hz, 220.0f, 0.5f);
      EXPECT_NEAR(pc->target_hz, 220.0f, 1e-3f);
    }
  }
  EXPECT_EQ(pc->ratio, 1.0f);
  for (std::size_t i = 95; i < x.size(); ++i) ASSERT_EQ(y[i], x[i - 95]) << i;
}

// Sung 40 cents flat (about 215 Hz) with the autotune off, the output must equal the input
// exactly, with none of the 95-sample delay. detected_hz and target_hz must still update, while
// the ratio stays 1.
TEST_F(LeadTest, BypassedAutotuneReturnsTheInputButStillTracks) {
  params.autotune_enabled = false;
  const auto x = test::sine(cents(220.0, -40), 48000);
  EXPECT_EQ(run(x), x);
  EXPECT_NEAR(pc->detected_hz, cents(220.0, -40), 0.5);
  EXPECT_NEAR(pc->target_hz, 220.0f, 1e-3f);
  EXPECT_EQ(pc->ratio, 1.0f);
}

// Two seconds of A3 sung 30 cents flat. Full correction would need a ratio of 2^(30/1200), about
// 1.0175. The accepted ratio of 1.004 to 1.0065 is only about 6.9 to 11.2 cents, so the correction
// is partial.
TEST_F(LeadTest, PullsAFlatToneTowardTheScaleNote) {
  const double sung = cents(220.0, -30);  // A3, 30 cents flat, in D minor
  const auto x = test::sine(sung, 96000);
  const auto y = run(x);
  EXPECT_NEAR(pc->detected_hz, sung, 0.5);
  EXPECT_NEAR(pc->target_hz, 220.0f, 1e-3f);
  EXPECT_GT(pc->ratio, 1.004f);
  EXPECT_LT(pc->ratio, 1.0065f);
  // The rendered tone is measurably sharper than the sung one.
  const double out_hz = test::zero_crossing_hz(y, 48000, 48000);
  EXPECT_GT(out_hz, sung * std::pow(2.0, 3.0 / 1200.0));
  EXPECT_LT(out_hz, 220.0);

  // Sharp by the same amount pulls down.
  auto sharp = std::make_unique<PitchCorrector>();
  // A separate corrector starts without the flat run's state. A ratio of 0.993 to 0.996 is about
  // 6.9 to 12.2 cents down, mirroring the flat case.
  for (float v : test::sine(cents(220.0, 30), 96000)) sharp->process_lead_autotune(params, v);
  EXPECT_LT(sharp->ratio, 0.996f);
  EXPECT_GT(sharp->ratio, 0.993f);
}

TEST_F(LeadTest, DeadZoneAndFlexWindow) {
  // Default flex 0.38 gives an 18-cent window with an 11.7-cent dead zone.
  struct Case {
    double flat_cents;
    float min_ratio, max_ratio;
  };
  // Each case uses its own corrector and 1.5 s of tone. At 10 cents the ratio must be exactly 1.
  // At 15 cents, 1.0002 to 1.0007 is only about 0.35 to 1.2 cents. At 30 cents the ratio falls in
  // the same range as in the flat-tone test above.
  const Case cases[] = {
      {10.0, 1.0f, 1.0f},        // inside the dead zone: untouched
      {15.0, 1.0002f, 1.0007f},  // quadratic ramp: a small nudge
      {30.0, 1.004f, 1.0065f},   // linear zone
  };
  for (const auto& c : cases) {
    auto p = std::make_unique<PitchCorrector>();
    for (float v : test::sine(cents(220.0, -c.flat_cents), 72000))
      p->process_lead_autotune(params, v);
    EXPECT_GE(p->ratio, c.min_ratio) << c.flat_cents;
    EXPECT_LE(p->ratio, c.max_ratio) << c.flat_cents;
  }
}

// voiced_run counts the samples of the current note. While it is between 1 and 2159 (up to 45 ms),
// the ratio must stay exactly 1. After half a second of a tone 40 cents flat, the ratio must have
// moved above 1.
TEST_F(LeadTest, NoCorrectionWhileTheNoteSettles) {
  const auto x = test::sine(cents(220.0, -40), 24000);
  for (float v : x) {
    pc->process_lead_autotune(params, v);
    if (pc->voiced_run > 0 && pc->voiced_run < 2160) {
      ASSERT_EQ(pc->ratio, 1.0f) << pc->voiced_run;
    }
  }
  EXPECT_GT(pc->ratio, 1.0f);
}

// The first second sets up a correction above 1.004. Then pk_mode_ducking and ngan_giong_vibrato
// are switched on in mid-note. Whenever the ratio is within 0.0005 of 1, the output must equal the
// current input sample with no delay, and this must happen at least once. vibrato_phase must still
// be 0 at the end, even with the vibrato flag on.
TEST_F(LeadTest, DuckingModeGlidesBackAndThenBypasses) {
  const auto x = test::sine(cents(220.0, -30), 96000);
  for (std::size_t i = 0; i < 48000; ++i) pc->process_lead_autotune(params, x[i]);
  ASSERT_GT(pc->ratio, 1.004f);
  params.pk_mode_ducking = true;
  params.ngan_giong_vibrato = true;
  bool bypassed = false;
  for (std::size_t i = 48000; i < x.size(); ++i) {
    const float y = pc->process_lead_autotune(params, x[i]);
    if (std::fabs(pc->ratio - 1.0f) < 0.0005f) {
      ASSERT_EQ(y, x[i]);
      bypassed = true;
    }
  }
  EXPECT_TRUE(bypassed);
  EXPECT_EQ(pc->vibrato_phase, 0.0f);
}

// Half a second of A3 is followed by a quarter second of silence.
TEST_F(LeadTest, ShortDropoutIsBridgedForEightAnalysesThenTrackerResets) {
  auto x = test::sine(220.0, 24000);
  x.resize(36000, 0.0f);
  float held = 0.0f;
  // The pairs are recorded at each analysis after the tone ends. `held` keeps the last detection
  // made while voiced, for comparison.
  std::vector<std::pair<std::uint64_t, float>>
      after_silence;  // (unvoiced hops, detected) per analysis
  for (std::size_t i = 0; i < x.size(); ++i) {
    pc->process_lead_autotune(params, x[i]);
    // The test treats hop_counter == 0 as the moment an analysis has just run.
    if (pc->hop_counter == 0 && i >= 24000)
      after_silence.emplace_back(pc->unvoiced_hops, pc->detected_hz);
    if (pc->unvoiced_hops == 0 && pc->detected_hz > 0.0f) held = pc->detected_hz;
  }
  // Analyses with 1 to 8 unvoiced hops must still report the held frequency. Exactly eight such
  // entries are expected. The ninth must report 0 Hz and clear the target, held_note and
  // voiced_run.
  int bridged = 0;
  bool reset = false;
  for (auto [hops, hz] : after_silence) {
    if (hops >= 1 && hops <= 8) {
      EXPECT_EQ(hz, held) << hops;
      ++bridged;
    }
    if (hops == 9) {
      EXPECT_EQ(hz, 0.0f);
      reset = true;
    }
  }
  EXPECT_EQ(bridged, 8);
  EXPECT_TRUE(reset);
  EXPECT_EQ(pc->target_hz, 0.0f);
  EXPECT_EQ(pc->held_note, 0.0f);
  EXPECT_EQ(pc->voiced_run, 0u);
}

// 180 Hz is note 69+12·log2(180/440), about 53.53. It lies between F3 (53, about 174.6 Hz) and F#3
// (54, about 185.0 Hz).
TEST_F(LeadTest, KeyChangePicksAFreshNote) {
  // 180 Hz lies between F and F#: F in D minor, F# in D major.
  const auto x = test::sine(180.0, 24000);
  run(x);
  EXPECT_NEAR(pc->target_hz, note_hz(53), 1e-2);
  params.scale_is_minor = false;
  // One silent sample with the new key is enough to clear held_note and smoothed_hz before the
  // tone is played again.
  pc->process_lead_autotune(params, 0.0f);
  EXPECT_EQ(pc->held_note, 0.0f);
  EXPECT_EQ(pc->smoothed_hz, 0.0f);
  run(x);
  EXPECT_NEAR(pc->target_hz, note_hz(54), 1e-2);
}

// tracked_key is expected to be (root + shift) mod 12, with the root read from its low 32 bits as
// a signed value.
TEST_F(LeadTest, KeyPitchClassAddsTheTranspositionModuloTwelve) {
  struct Case {
    std::uint64_t root;
    std::int32_t shift;
    std::size_t expected;
  };
  // Worked cases: 11-13 = -2 gives 10. 0-1 gives 11. 11+3 = 14 gives 2. 0x1'0000'0005 keeps only
  // its low 5.
  const Case cases[] = {
      {11, -13, 10},          {2, 0, 2}, {0, -1, 11}, {11, 3, 2}, {0x1'0000'0005ull, 0, 5},
      {0xFFFF'FFFFull, 0, 11}};  // low 32 bits read as −1
  for (const auto& c : cases) {
    params.root_key = c.root;
    params.beat_semitone_shift = c.shift;
    // One silent sample is enough to update tracked_key.
    pc->process_lead_autotune(params, 0.0f);
    EXPECT_EQ(pc->tracked_key, c.expected) << c.root << " " << c.shift;
  }
}

TEST_F(LeadTest, ReferenceFollowsTuningMode) {
  params.pitch_432hz_mode = true;
  params.beat_fine_cents = 80.0f;  // clamped to +50
  run(test::sine(222.0, 9600));
  EXPECT_NEAR(pc->ref_hz, 432.0 * std::pow(2.0, 50.0 / 1200.0), 1e-3);
  EXPECT_NEAR(pc->target_hz, pc->ref_hz / 2.0f, 1e-3f);
}

// A held, in-key A3 with vibrato on. While the note is 0.5 s old or younger (voiced_run ≤ 24000),
// vibrato_phase must stay 0. After that the phase must advance.
TEST_F(LeadTest, VibratoStartsHalfASecondIntoAHeldNote) {
  params.ngan_giong_vibrato = true;
  const auto x = test::sine(220.0, 72000);
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    y[i] = pc->process_lead_autotune(params, x[i]);
    if (pc->voiced_run > 0 && pc->voiced_run <= 24000) {
      ASSERT_EQ(pc->vibrato_phase, 0.0f);
    }
  }
  EXPECT_GT(pc->voiced_run, 24000u);
  EXPECT_NE(pc->vibrato_phase, 0.0f);
  EXPECT_EQ(pc->ratio, 1.0f);  // the stored ratio carries no vibrato
  // From sample 60000 the output must differ from the 95-sample-delayed input by more than 0.05
  // somewhere. So the vibrato is rendered even though the stored ratio stays 1.
  double diff = 0.0;
  for (std::size_t i = 60000; i < x.size(); ++i)
    diff = std::fmax(diff, std::fabs(y[i] - x[i - 95]));
  EXPECT_GT(diff, 0.05);
}

// With dj_fx_vocal on, each mode string must move the tone by its factor. Over the last 16384
// samples, the amplitude at 220·factor must exceed 0.35, and the amplitude left at 220 Hz must
// stay below 0.1.
TEST_F(LeadTest, VoiceEffectsShiftByOctaves) {
  struct Case {
    const char* mode;
    double factor;
  };
  const Case cases[] = {{"Chipmunk", 2.0}, {"03 - Monster Voice", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DspParams p;
    p.autotune_enabled = false;  // effects render even with the autotune off
    p.dj_fx_vocal = true;
    p.dj_fx_mode = c.mode;
    PitchCorrector lead;
    const auto x = test::sine(220.0, 48000);
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = lead.process_lead_autotune(p, x[i]);
    EXPECT_GT(test::tone_amplitude(y, 48000 - 16384, 16384, 220.0 * c.factor), 0.35);
    EXPECT_LT(test::tone_amplitude(y, 48000 - 16384, 16384, 220.0), 0.1);
  }
}

// ---------------------------------------------------------------------------
// Harmony

class HarmonyTest : public ::testing::Test {
 protected:
  // Harmony tests pass the default params through the lead stage first, so the harmony input is
  // the lead output.
  DspParams params;
  std::unique_ptr<PitchCorrector> pc = std::make_unique<PitchCorrector>();

  // Three per-sample output streams: the lead and the two harmony channels.
  struct Out {
    std::vector<float> lead, left, right;
  };
  // On each sample, calls process_lead_autotune first and then process_melodyne_harmony on its
  // result. ProcessSampleTest checks that process_sample follows the same order.
  Out run(const std::vector<float>& x) {
    Out o;
    for (float v : x) {
      const float lead = pc->process_lead_autotune(params, v);
      const auto [l, r] = pc->process_melodyne_harmony(params, lead);
      o.lead.push_back(lead);
      o.left.push_back(l);
      o.right.push_back(r);
    }
    return o;
  }
  // Harmony bus of one channel: the output without its lead share.
  static std::vector<float> voices(const std::vector<float>& ch, const std::vector<float>& lead) {
    std::vector<float> v(ch.size());
    // This assumes each channel carries the lead at 0.98. TinyGainsSilenceTheirVoices checks
    // exactly that, so the difference is only the harmony voices.
    for (std::size_t i = 0; i < ch.size(); ++i) v[i] = ch[i] - 0.98f * lead[i];
    return v;
  }
  // Voice k gets gain 0.4 and the others 0.005. TinyGainsSilenceTheirVoices shows that a gain of
  // 0.005 silences a voice.
  void solo(std::size_t k) {
    for (std::size_t i = 0; i < 4; ++i) params.harmony_gains[i] = i == k ? 0.4f : 0.005f;
  }
};

// chong_be_harmony is off by default, and these two modes, with or without dj_fx_vocal, must not
// start any voice. Both outputs must then equal the input bit for bit.
TEST_F(HarmonyTest, InactiveHarmonyReturnsTheLeadOnBothSides) {
  const auto x = test::sine(220.0, 9600);
  for (const char* mode : {"08 - Up-Down Delay", "Chipmunk"}) {
    for (bool dj : {false, true}) {
      params.dj_fx_vocal = dj;
      params.dj_fx_mode = mode;
      for (float v : x) {
        const auto [l, r] = pc->process_melodyne_harmony(params, v);
        ASSERT_EQ(l, v);
        ASSERT_EQ(r, v);
      }
    }
  }
  // The source filters still ran.
  EXPECT_NE(pc->harm_lp2, 0.0f);
  EXPECT_EQ(pc->harm_lfo_phase, 0.0f);
}

TEST_F(HarmonyTest, VoicesSitAtTheirIntervalsInDMinor) {
  params.chong_be_harmony = true;  // defaults: semitones 4, 7, -5, 12
  const double lead = 220.0;       // A3
  struct Case {
    std::size_t voice;
    double note;  // expected harmony note
  };
  // A3 + 4 semitones would be C#4, but D minor has C natural, so voice 0 is expected on C4. The
  // other voices are on E4, E3 and A4, all in the key.
  const Case cases[] = {{0, 60}, {1, 64}, {2, 52}, {3, 69}};  // C4, E4, E3, A4
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    pc = std::make_unique<PitchCorrector>();
    solo(c.voice);
    const auto out = run(test::sine(lead, 72000));
    // Even-numbered voices are measured on the left and odd-numbered ones on the right. These are
    // the louder sides given in the placement test below.
    const auto v = voices(c.voice % 2 == 0 ? out.left : out.right, out.lead);
    // The last half second of 1.5 s. The tone at the expected note must exceed 0.02, and the tones
    // one and two semitones either side must stay below a fifth of it.
    const std::size_t start = 72000 - 24000;
    const double at = test::tone_amplitude(v, start, 24000, note_hz(c.note));
    EXPECT_GT(at, 0.02);
    for (double off : {-2.0, -1.0, 1.0, 2.0}) {
      EXPECT_LT(test::tone_amplitude(v, start, 24000, note_hz(c.note + off)), 0.2 * at) << off;
    }
  }
}

TEST_F(HarmonyTest, StereoPlacementAndGainLaw) {
  params.chong_be_harmony = true;
  struct Case {
    std::size_t voice;
    float left, right;
  };
  // The expected left/right weights of each soloed voice. The pairs mirror each other: voices 0
  // and 1 use 0.8 and 0.38, voices 2 and 3 use 0.68 and 0.4.
  const Case cases[] = {{0, 0.8f, 0.38f}, {1, 0.38f, 0.8f}, {2, 0.68f, 0.4f}, {3, 0.4f, 0.68f}};
  const auto x = test::sine(220.0, 24000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    pc = std::make_unique<PitchCorrector>();
    solo(c.voice);
    const auto out = run(x);
    const auto vl = voices(out.left, out.lead), vr = voices(out.right, out.lead);
    int checked = 0;
    // Checked per sample from 12000 on, skipping samples where the right bus is near zero. A
    // constant ratio on every sample means both sides carry the same signal, only scaled. At least
    // 1000 samples must be checked.
    for (std::size_t i = 12000; i < vl.size(); ++i) {
      if (std::fabs(vr[i]) < 1e-3f) continue;
      ASSERT_NEAR(vl[i] / vr[i], c.left / c.right, 2e-3f) << i;
      ++checked;
    }
    EXPECT_GT(checked, 1000);
  }

  // Doubling a gain inside its clamp range doubles the voice.
  solo(0);
  params.harmony_gains[0] = 0.2f;
  pc = std::make_unique<PitchCorrector>();
  const auto half = run(x);
  params.harmony_gains[0] = 0.4f;
  pc = std::make_unique<PitchCorrector>();
  const auto full = run(x);
  const auto vh = voices(half.left, half.lead), vf = voices(full.left, full.lead);
  for (std::size_t i = 12000; i < x.size(); ++i) ASSERT_NEAR(vf[i], 2.0f * vh[i], 1e-5f) << i;
}

// Gains of 0.01 and below, including zero and negative values, must leave each channel at exactly
// 0.98 times the lead.
TEST_F(HarmonyTest, TinyGainsSilenceTheirVoices) {
  params.chong_be_harmony = true;
  params.harmony_gains = {0.005f, 0.01f, 0.0f, -1.0f};
  const auto out = run(test::sine(220.0, 12000));
  for (std::size_t i = 0; i < out.lead.size(); ++i) {
    ASSERT_EQ(out.left[i], 0.98f * out.lead[i]);
    ASSERT_EQ(out.right[i], 0.98f * out.lead[i]);
  }
}

// Semitone values of ±30 and ±40 must give outputs bit-identical to ±24.
TEST_F(HarmonyTest, SemitonesBeyondTwoOctavesActAsTwo) {
  params.chong_be_harmony = true;
  const auto x = test::sine(220.0, 12000);
  params.harmony_semitones = {30, 7, -5, -40};
  const auto wide = run(x);
  pc = std::make_unique<PitchCorrector>();
  params.harmony_semitones = {24, 7, -5, -24};
  const auto two = run(x);
  EXPECT_EQ(wide.left, two.left);
  EXPECT_EQ(wide.right, two.right);
}

// With dj_fx_vocal on and chong_be_harmony off, each of these modes must put more than 1.0 of
// summed squared energy into the left harmony bus over half a second.
TEST_F(HarmonyTest, DjModesDriveTheVoicesWithoutTheHarmonySwitch) {
  params.dj_fx_vocal = true;
  for (const char* mode : {"Shimmer", "05 - Chorus", "Melodic Stack"}) {
    SCOPED_TRACE(mode);
    params.dj_fx_mode = mode;
    pc = std::make_unique<PitchCorrector>();
    const auto out = run(test::sine(220.0, 24000));
    double energy = 0.0;
    for (float v : voices(out.left, out.lead)) energy += double(v) * v;
    EXPECT_GT(energy, 1.0);
  }
}

// State carries across the three runs. One second of silence must leave harm_env at its floor of
// 0.18, and one second of tone must lift it above 0.95. After 100 ms of silence it must still be
// above 0.5.
TEST_F(HarmonyTest, SourceEnvelopeRisesWithPitchAndRestsAtTheFloor) {
  run(std::vector<float>(48000, 0.0f));
  EXPECT_NEAR(pc->harm_env, 0.18f, 1e-3f);
  run(test::sine(220.0, 48000));
  EXPECT_GT(pc->harm_env, 0.95f);
  run(std::vector<float>(4800, 0.0f));
  EXPECT_GT(pc->harm_env, 0.5f);  // slow fall
}

// ---------------------------------------------------------------------------
// Doubler

class ChorusTest : public ::testing::Test {
 protected:
  DspParams params;
  std::unique_ptr<PitchCorrector> pc = std::make_unique<PitchCorrector>();

  // Impulse on one side at sample 0, then silence.
  std::pair<std::vector<float>, std::vector<float>> impulse(bool left, std::size_t n = 2000) {
    std::vector<float> l(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = i == 0 ? 1.0f : 0.0f;
      std::tie(l[i], r[i]) = pc->process_modulator_chorus(params, left ? v : 0.0f, left ? 0.0f : v);
    }
    return {l, r};
  }
  // The search starts at index 1, so the dry impulse at sample 0 never counts as the peak.
  static std::size_t peak(const std::vector<float>& v) {
    std::size_t best = 1;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
    }
    return best;
  }
};

// Two bypass settings: mod_routing_order 2, or send_to_phone_mono with order 0. Even with
// doubler_mix at 0.8, both must return the inputs exactly. The delay line position and the LFO
// phase must stay at 0, so nothing was written.
TEST_F(ChorusTest, BypassRoutesReturnInputsBitForBit) {
  for (int route : {0, 1}) {
    pc = std::make_unique<PitchCorrector>();
    params.doubler_mix = 0.8f;
    params.mod_routing_order = route == 0 ? 2 : 0;
    params.send_to_phone_mono = route == 1;
    const auto x = test::sine(300.0, 4000);
    for (float v : x) {
      const auto [l, r] = pc->process_modulator_chorus(params, v, -v);
      ASSERT_EQ(l, v);
      ASSERT_EQ(r, -v);
    }
    EXPECT_EQ(pc->chorus_buf_l.position(), 0u);
    EXPECT_EQ(pc->chorus_lfo_phase, 0.0f);
  }
}

// With the mix at 0, a left impulse must give +0.018 on the left and -0.018 on the right at sample
// 460 (about 9.6 ms). Every other sample after the first must be exactly zero.
TEST_F(ChorusTest, WideningPathAddsTheTapDifference) {
  params.doubler_mix = 0.0f;
  const auto [l, r] = impulse(true);
  for (std::size_t i = 1; i < l.size(); ++i) {
    const float expect = i == 460 ? 0.018f : 0.0f;
    ASSERT_FLOAT_EQ(l[i], expect) << i;
    ASSERT_FLOAT_EQ(r[i], -expect) << i;
  }
  // Sends muted: the lines run but the output is the input.
  params.tc_mute_all_sends = true;
  pc = std::make_unique<PitchCorrector>();
  const auto [ml, mr] = impulse(true);
  for (std::size_t i = 1; i < ml.size(); ++i) ASSERT_EQ(ml[i], 0.0f);
  EXPECT_EQ(pc->chorus_buf_l.position(), 2000u);
}

// 8 ms is 384 samples and 12 ms is 576 samples. Each peak may move a few samples from these, as
// the modulation allows.
TEST_F(ChorusTest, ModulatedTapsSitAtTheConfiguredDelays) {
  params.doubler_mix = 0.5f;
  params.mod_delay_ms = 0.0f;  // 8 ms left, 12 ms right before modulation
  params.mod_feedback_pct = 0.0f;
  // The wet level is 0.5·0.22 = 0.11. The dry sample at 0 must then be 1 - 0.12·0.11 = 0.9868.
  const float wet = 0.5f * 0.22f;

  const auto [ll, lr] = impulse(true);
  const std::size_t pl = peak(ll);
  EXPECT_GE(pl, 384u);
  EXPECT_LE(pl, 388u);
  EXPECT_NEAR(lr[pl] / ll[pl], -0.14f / 0.86f, 1e-4f);  // cross-mix
  EXPECT_NEAR(ll[0], 1.0f - 0.12f * wet, 1e-6f);        // dry share

  pc = std::make_unique<PitchCorrector>();
  const auto [rl, rr] = impulse(false);
  const std::size_t pr = peak(rr);
  EXPECT_GE(pr, 570u);
  EXPECT_LE(pr, 578u);
  double sum = 0.0;
  // The right tap is spread over neighbouring samples. Summing the five samples around the peak
  // must give 0.11·0.86, about 0.0946.
  for (std::size_t i = pr - 2; i <= pr + 2; ++i) sum += rr[i];
  EXPECT_NEAR(sum, wet * 0.86f, 1e-3f);
}

// The feedback is clamped to 90 percent, and the input is a ±5 square wave with a period of 100
// samples. The outputs must stay finite, and every stored delay sample must stay within ±1.2, well
// below the input level.
TEST_F(ChorusTest, DelayLinesStayBoundedUnderFeedback) {
  params.doubler_mix = 1.0f;
  params.mod_feedback_pct = 500.0f;  // clamped to 90
  params.mod_delay_ms = 8.0f;
  for (int i = 0; i < 48000; ++i) {
    const float v = (i / 50) % 2 ? 5.0f : -5.0f;
    const auto [l, r] = pc->process_modulator_chorus(params, v, v);
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r));
  }
  for (float v : pc->chorus_buf_l.samples()) ASSERT_LE(std::fabs(v), 1.2f);
  for (float v : pc->chorus_buf_r.samples()) ASSERT_LE(std::fabs(v), 1.2f);
}

// ---------------------------------------------------------------------------
// Correction styles

// The rendered pitch over time, in cents from a reference note: interpolated
// zero crossings of a sine output, averaged over windows of `win` samples
// every `hop` samples. Entry k covers [k·hop, k·hop + win).
std::vector<double> pitch_track_cents(const std::vector<float>& y, double ref_hz,
                                      std::size_t win = 960, std::size_t hop = 96) {
  // Windows step by `hop` and need a full `win` samples. A window with no measured crossings
  // records 1e9, which fails any tolerance check.
  std::vector<double> c;
  for (std::size_t s = 0; s + win <= y.size(); s += hop) {
    const double hz = test::zero_crossing_hz(y, s, win);
    c.push_back(hz > 0.0 ? 1200.0 * std::log2(hz / ref_hz) : 1e9);
  }
  return c;
}

class StyleTest : public LeadTest {
 protected:
  // Retune speed 1, with humanize and flex at 0, so each test measures the style alone, in A
  // minor.
  void SetUp() override {
    params.autotune_style = AutotuneStyle::Exact;
    params.retune_speed = 1.0f;
    params.humanize_pct = 0.0f;
    params.flex_tune_pct = 0.0f;
    key(9, true);  // A minor
  }
  void key(std::uint64_t root, bool minor) {
    params.root_key = root;
    params.scale_is_minor = minor;
  }
  // Each render starts from a new corrector, so styles rendered in turn do not share state.
  std::vector<float> render(const std::vector<float>& x, AutotuneStyle style) {
    params.autotune_style = style;
    pc = std::make_unique<PitchCorrector>();
    return run(x);
  }
  // First time (ms, window centres) from which the track is within `tol`
  // cents over the next 20 ms: a single window upset by a grain splice
  // neither counts nor spoils it.
  static double settle_ms(const std::vector<double>& track, double tol, std::size_t win = 960) {
    // Ten windows, 96 samples apart, span 20 ms of starts. next[5] is the upper median of the ten.
    // The returned time is the window centre in ms: k = 20 gives (1920+480)/48 = 50 ms. If the
    // track never settles, the result is 1e9.
    for (std::size_t k = 0; k + 10 <= track.size(); ++k) {
      std::vector<double> next;
      for (std::size_t j = k; j < k + 10; ++j) next.push_back(std::fabs(track[j]));
      std::nth_element(next.begin(), next.begin() + 5, next.end());
      if (next[5] <= tol && std::fabs(track[k]) <= tol) return (k * 96.0 + win / 2.0) / 48.0;
    }
    return 1e9;
  }
  // Averages the half-open range [from, to). `to` must be greater than `from`.
  static double mean(const std::vector<double>& v, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t k = from; k < to; ++k) s += v[k];
    return s / double(to - from);
  }
};

TEST_F(StyleTest, ExactBringsHeldOffKeyNotesOntoTheNote) {
  struct Case {
    double note, off_cents;
    std::uint64_t root;
    bool minor;
  };
  // Every sung note is in its key, off by up to 45 cents in either direction. Each render lasts
  // one second, and the final 100 windows (about 200 ms of starts) must average within 3 cents of
  // the note.
  const Case cases[] = {
      {57, 30, 9, true},  {60, -40, 9, true},  {64, 10, 9, true},  {62, -45, 9, true},
      {57, -20, 9, true}, {67, 45, 0, false},  {64, -25, 0, false}, {66, 15, 2, false},
      {53, -35, 2, true}, {71, -10, 0, false}, {59, 40, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "note " << c.note << " " << c.off_cents << " c, root "
                                    << c.root << (c.minor ? " minor" : " major"));
    key(c.root, c.minor);
    const auto y = render(test::sine(cents(note_hz(c.note), c.off_cents), 48000),
                          AutotuneStyle::Exact);
    const auto track = pitch_track_cents(y, note_hz(c.note));
    const double end = mean(track, track.size() - 100, track.size());
    EXPECT_LT(std::fabs(end), 3.0);
    // Exact must settle within 10 cents by 60 ms, and Hard by 40 ms.
    EXPECT_LE(settle_ms(track, 10.0), 60.0);
    // Hard lands on the note too.
    const auto hard = pitch_track_cents(render(test::sine(cents(note_hz(c.note), c.off_cents), 48000),
                                               AutotuneStyle::Hard), note_hz(c.note));
    EXPECT_LT(std::fabs(mean(hard, hard.size() - 100, hard.size())), 3.0);
    EXPECT_LE(settle_ms(hard, 10.0), 40.0);  // the snap waits for no onset mean
    std::printf("held %g%+g c: exact end %.2f c settle %.0f ms; hard end %.2f c settle %.0f ms\n", c.note,
                c.off_cents, end, settle_ms(track, 10.0), mean(hard, hard.size() - 100, hard.size()),
                settle_ms(hard, 10.0));
  }
}

// Shifted up, the shifter's heads fall towards the write point. Once the
// note has settled, no 20 ms window may stray: a head that runs into its
// floor while still audible plays the uncorrected note into the mix for a
// while at every re-seat.
TEST_F(StyleTest, NotesShiftedUpStayOnTheNoteBetweenReseats) {
  struct Case {
    double note, off_cents;
  };
  // Every case is sung flat, so the shifter raises the pitch. Each render lasts 1.5 s, in both
  // Exact and Hard styles.
  const Case cases[] = {{53, -40}, {55, -25}, {57, -25}, {64, -45}, {60, -35}};
  for (const AutotuneStyle style : {AutotuneStyle::Exact, AutotuneStyle::Hard}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "style " << static_cast<int>(style) << ", note "
                                      << c.note << " " << c.off_cents << " c");
      const auto track = pitch_track_cents(
          render(test::sine(cents(note_hz(c.note), c.off_cents), 72000), style), note_hz(c.note));
      int out = 0;
      double worst = 0.0;
      // No window from entry 100 on may be more than 10 cents off the note.
      for (std::size_t k = 100; k < track.size(); ++k) {  // windows from 200 ms in
        out += std::fabs(track[k]) > 10.0 ? 1 : 0;
        worst = std::max(worst, std::fabs(track[k]));
      }
      EXPECT_EQ(out, 0) << "worst " << worst << " c";
    }
  }
}

// A3 sung 40 cents sharp. Each slower speed must settle at least 10 ms later than the one before.
// Every speed, even 0, must still end within 3 cents of the note.
TEST_F(StyleTest, SlowerRetuneSpeedTakesLonger) {
  const auto x = test::sine(cents(220.0, 40), 72000);
  double previous = 0.0;
  for (float speed : {1.0f, 0.5f, 0.0f}) {
    params.retune_speed = speed;
    const auto track = pitch_track_cents(render(x, AutotuneStyle::Exact), 220.0);
    const double t = settle_ms(track, 10.0);
    EXPECT_GT(t, previous + 10.0) << speed;
    EXPECT_LT(std::fabs(mean(track, track.size() - 100, track.size())), 3.0) << speed;
    previous = t;
  }
}

// Centre and depth (cents) of a vibrato at vib_hz in a track, over whole
// vibrato periods from `from`.
std::pair<double, double> vibrato_of(const std::vector<double>& track, std::size_t from,
                                     double vib_hz) {
  // Each track entry is 96 samples, or 2 ms. At 5.5 Hz a period is 1/5.5/0.002, about 90.9, which
  // rounds to 91 entries. n is cut down to whole periods.
  const double per_entry = 96.0 / 48000.0;
  const auto period = static_cast<std::size_t>(std::lround(1.0 / vib_hz / per_entry));
  const std::size_t n = (track.size() - from) / period * period;
  double mean = 0.0, re = 0.0, im = 0.0;
  for (std::size_t k = 0; k < n; ++k) mean += track[from + k];
  mean /= double(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double ph = 2.0 * M_PI * double(k) / double(period);
    re += (track[from + k] - mean) * std::cos(ph);
    im += (track[from + k] - mean) * std::sin(ph);
  }
  // The mean is the centre. Twice the magnitude of the one-bin Fourier sum, divided by n, is the
  // amplitude in cents of the sine at vib_hz.
  return {mean, 2.0 * std::sqrt(re * re + im * im) / double(n)};
}

TEST_F(StyleTest, ExactKeepsVibratoAroundTheNoteAndHardRemovesIt) {
  // A3 sung 30 cents sharp with a 5.5 Hz vibrato of ±40 cents.
  const double vib = 5.5;
  const auto x = test::bent_sine(
      [&](std::size_t i) { return cents(220.0, 30.0 + 40.0 * std::sin(2.0 * M_PI * vib * i / 48000.0)); },
      96000);
  // The input is measured first, from entry 250 (0.5 s), to confirm the method reads a centre of
  // 30 and a depth of 40.
  const auto [in_centre, in_depth] = vibrato_of(pitch_track_cents(x, 220.0), 250, vib);
  ASSERT_NEAR(in_centre, 30.0, 1.0);
  ASSERT_NEAR(in_depth, 40.0, 2.0);

  const auto exact = pitch_track_cents(render(x, AutotuneStyle::Exact), 220.0);
  // From entry 500 (1 s) on, Exact must centre within 5 cents of A3 and keep at least 70 percent
  // of the input's depth.
  const auto [centre, depth] = vibrato_of(exact, 500, vib);
  EXPECT_LT(std::fabs(centre), 5.0);
  EXPECT_GE(depth, 0.7 * in_depth);

  const auto hard = pitch_track_cents(render(x, AutotuneStyle::Hard), 220.0);
  const auto [hard_centre, hard_depth] = vibrato_of(hard, 500, vib);
  // Hard keeps no vibrato and no offset: its snap lines up with the voice
  // the shifter plays, and the shifter's heads stay in phase as the ratio
  // swings across 1.
  EXPECT_LT(std::fabs(hard_centre), 5.0);
  EXPECT_LE(hard_depth, 10.0);
  std::printf("vibrato: exact centre %.1f depth %.1f, hard centre %.1f depth %.1f\n", centre, depth,
              hard_centre, hard_depth);
}

// A voice's level in dB over windows of `win` samples every `hop`.
std::vector<double> levels_db(const std::vector<float>& y, std::size_t from, std::size_t win = 960,
                              std::size_t hop = 240) {
  std::vector<double> l;
  for (std::size_t s = from; s + win <= y.size(); s += hop) {
    double acc = 0.0;
    for (std::size_t i = s; i < s + win; ++i) acc += double(y[i]) * y[i];
    // The mean square is turned into dB. The 1e-20 term keeps a silent window finite, at -200 dB.
    l.push_back(10.0 * std::log10(acc / double(win) + 1e-20));
  }
  return l;
}

// The crossfade mixes two heads a period apart. On a vibrato the period
// moves under them, and heads left where they were seated drift out of
// phase: the upper harmonics partly cancel and the level dips.
TEST_F(StyleTest, ExactKeepsTheLevelOfAVibratoSteady) {
  const double vib = 5.5;
  double phase = 0.0;
  std::vector<float> x(96000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = 0.0;  // twelve equal harmonics, where a phase slip between heads shows
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / 6.0;
    x[i] = static_cast<float>(0.3 * v);
    phase += 2.0 * M_PI * cents(220.0, 30.0 + 40.0 * std::sin(2.0 * M_PI * vib * i / 48000.0)) / 48000.0;
    if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
  }
  // Returns the median minus the minimum (the dip) and the maximum minus the minimum (the span),
  // both in dB.
  const auto ripple = [](const std::vector<double>& l) {
    std::vector<double> v = l;
    std::sort(v.begin(), v.end());
    return std::pair{v[v.size() / 2] - v.front(), v.back() - v.front()};
  };
  // Levels are measured from 0.5 s on, with 5 ms hops.
  const auto [in_dip, in_span] = ripple(levels_db(x, 24000));
  const auto [dip, span] = ripple(levels_db(render(x, AutotuneStyle::Exact), 24000));
  // The windows do not hold whole periods, so the input itself reads a
  // little uneven; the output may be no more so. Heads left at their seats
  // dip about 2.7 dB here.
  EXPECT_LE(dip, in_dip + 0.3);
  EXPECT_LE(span, in_span + 0.5);
  std::printf("vibrato level: input dip %.2f span %.2f dB, exact dip %.2f span %.2f dB\n", in_dip,
              in_span, dip, span);
}

TEST_F(StyleTest, ExactLegatoLandsEachNoteOnItsOwnNote) {
  struct Sung {
    double note, off_cents;
  };
  struct Case {
    const char* what;
    std::uint64_t root;
    bool minor;
    std::vector<Sung> notes;
  };
  const Case cases[] = {
      {"E4 then F4 sung flat, a near semitone up", 0, false, {{64, 15}, {65, -35}}},
      {"F4 then E4 sung sharp, a near semitone down", 0, false, {{65, -20}, {64, 35}}},
      {"B3 then C4 sung flat in A minor", 9, true, {{59, 10}, {60, -40}}},
      {"A minor melody", 9, true, {{57, 25}, {60, -35}, {64, 20}, {62, -40}}},
  };
  // Each note lasts 24000 samples, and the pitch jumps at once at the boundary. std::min keeps the
  // last note for any index past the final boundary.
  const std::size_t len = 24000;  // 500 ms a note
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    key(c.root, c.minor);
    const auto x = test::bent_sine(
        [&](std::size_t i) {
          const Sung& s = c.notes[std::min(i / len, c.notes.size() - 1)];
          return cents(note_hz(s.note), s.off_cents);
        },
        len * c.notes.size());
    const auto y = render(x, AutotuneStyle::Exact);
    for (std::size_t n = 0; n < c.notes.size(); ++n) {
      SCOPED_TRACE(n);
      // Each half-second segment is tracked against its own note. Its last 60 windows must average
      // within 3 cents, and it must settle within 100 ms of the note change.
      const std::vector<float> part(y.begin() + n * len, y.begin() + (n + 1) * len);
      const auto track = pitch_track_cents(part, note_hz(c.notes[n].note));
      EXPECT_LT(std::fabs(mean(track, track.size() - 60, track.size())), 3.0);
      EXPECT_LE(settle_ms(track, 10.0), 100.0);
    }
  }
}

TEST_F(StyleTest, ExactFollowsAGlideAsCloselyAsNatural) {
  // A3 to C4 over one second, held either side.
  const auto hz_at = [](std::size_t i) {
    // The pitch holds A3 until 0.5 s, rises three semitones in a straight line in note number
    // until 1.5 s, then holds C4.
    const double t = std::clamp((double(i) - 24000.0) / 48000.0, 0.0, 1.0);
    return note_hz(57.0 + 3.0 * t);
  };
  const auto x = test::bent_sine(hz_at, 96000);
  std::vector<double> in;
  // The input pitch for entry k is taken at sample k·96+240. It is compared below with output
  // entry k+1.
  for (std::size_t k = 0; k * 96 + 480 <= x.size(); ++k) in.push_back(1200.0 * std::log2(hz_at(k * 96 + 240) / 220.0));
  const auto rms_from_input = [&](AutotuneStyle style) {
    const auto out = pitch_track_cents(render(x, style), 220.0);
    double s = 0.0;
    std::size_t n = 0;
    // Entries 250 to 749 cover the glide from 0.5 s to 1.5 s. The result is the RMS of the
    // difference in cents.
    for (std::size_t k = 250; k < 750; ++k, ++n) s += (out[k + 1] - in[k]) * (out[k + 1] - in[k]);
    return std::sqrt(s / double(n));
  };
  const double natural = rms_from_input(AutotuneStyle::Natural);
  const double exact = rms_from_input(AutotuneStyle::Exact);
  const double hard = rms_from_input(AutotuneStyle::Hard);
  std::printf("glide rms: natural %.1f exact %.1f hard %.1f\n", natural, exact, hard);
  // Exact may be only 10 percent plus 2 cents worse than Natural. Hard must be at least 10 cents
  // further off than Exact.
  EXPECT_LE(exact, natural * 1.1 + 2.0);
  EXPECT_GT(hard, exact + 10.0);  // hard makes steps of the glide
}

TEST_F(StyleTest, SwitchingStyleMidNoteDoesNotClick) {
  const double hz = cents(220.0, -40);
  const auto x = test::sine(hz, 72000);
  // The largest per-sample step of a 0.5-amplitude sine at 1.06 times the sung pitch. For about
  // 215 Hz this is 0.5·2π·215·1.06/48000, about 0.0149.
  const double smooth_step = 0.5 * 2.0 * M_PI * hz * 1.06 / 48000.0;  // steepest slope of the tone
  for (AutotuneStyle from : {AutotuneStyle::Natural, AutotuneStyle::Exact, AutotuneStyle::Hard}) {
    for (AutotuneStyle to : {AutotuneStyle::Natural, AutotuneStyle::Exact, AutotuneStyle::Hard}) {
      if (from == to) continue;
      SCOPED_TRACE(testing::Message() << int(from) << " to " << int(to));
      pc = std::make_unique<PitchCorrector>();
      params.autotune_style = from;
      std::vector<float> y(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        // The switch lands at sample 36037, in mid-note.
        if (i == 36000 + 37) params.autotune_style = to;
        y[i] = pc->process_lead_autotune(params, x[i]);
      }
      double worst = 0.0;
      // The largest per-sample change, from 50 ms before to 100 ms after the switch, must stay
      // within 5 percent of that slope.
      for (std::size_t i = 36000 - 2400; i < 36000 + 4800; ++i) worst = std::max(worst, double(std::fabs(y[i] - y[i - 1])));
      EXPECT_LT(worst, smooth_step * 1.05);
    }
  }
}

TEST_F(StyleTest, HarmonyVoicesFollowTheCorrectedNote) {
  // A3 sung 35 cents flat in A minor: the third above lands on C4 when the
  // lead does.
  params.chong_be_harmony = true;
  // Only voice 0 is at 0.4, with its default of +4 semitones. In A minor this is expected to land
  // on C4.
  for (std::size_t k = 0; k < 4; ++k) params.harmony_gains[k] = k == 0 ? 0.4f : 0.005f;
  const auto x = test::sine(cents(220.0, -35), 72000);
  for (AutotuneStyle style : {AutotuneStyle::Exact, AutotuneStyle::Hard}) {
    SCOPED_TRACE(int(style));
    params.autotune_style = style;
    pc = std::make_unique<PitchCorrector>();
    std::vector<float> voice;
    for (float v : x) {
      const float lead = pc->process_lead_autotune(params, v);
      // The harmony voice is the left channel minus 0.98 times the lead.
      voice.push_back(pc->process_melodyne_harmony(params, lead).first - 0.98f * lead);
    }
    EXPECT_NEAR(pc->target_hz, 220.0f, 0.01f);
    // The voice's pitch is measured over half a second from 1 s, and must be within 8 cents of C4.
    const double hz = test::zero_crossing_hz(voice, 48000, 24000);
    // The voice's own shifter sits a few cents flat; the natural style
    // leaves the lead, and with it the voice, some 20 cents flat.
    EXPECT_LT(std::fabs(1200.0 * std::log2(hz / note_hz(60))), 8.0) << hz;
  }
}

// Two correctors get the same input. process_sample on one must match lead-then-harmony on the
// other, bit for bit on both channels.
TEST(ProcessSampleTest, RunsLeadThenHarmony) {
  DspParams params;
  params.chong_be_harmony = true;
  PitchCorrector a, b;
  for (float v : test::sine(220.0, 6000)) {
    const auto [l, r] = a.process_sample(params, v);
    const auto [el, er] = b.process_melodyne_harmony(params, b.process_lead_autotune(params, v));
    ASSERT_EQ(l, el);
    ASSERT_EQ(r, er);
  }
}

}  // namespace
}  // namespace korvex
