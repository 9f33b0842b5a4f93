#include "beatbus/beat_path.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "beatbus/test_signals.hpp"

namespace korvex {
namespace {

using testing::band_fraction;
using testing::Noise;
using testing::rms;
using testing::sine;
using testing::tone_amplitude;

double gain_db(float g) { return 20.0 * std::log10(static_cast<double>(g)); }

// A beat path with a detector reference of 1 and a gate threshold of 0.01,
// so the duck reference R·G is 0.01.
class BeatPathTest : public ::testing::Test {
 protected:
  static constexpr float kDuckRef = 0.01f;

  BeatPathTest() : path(std::make_unique<BeatPath>()) {
    ctx.detector_ref = 1.0f;
    ctx.gate_threshold = kDuckRef;
    params.beat_volume = 1.0f;
  }

  void prepare() { path->prepare_block(params, ctx); }

  // Runs n samples of in(i) -> (left, right); keeps the bus output of the
  // last `keep` samples.
  void run(std::size_t n, const std::function<std::pair<float, float>(std::size_t)>& in,
           std::size_t keep = 0) {
    prepare();
    left.clear();
    right.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const auto [l, r] = in(i);
      last = path->process(params, l, r, ctx);
      if (i + keep >= n) {
        left.push_back(last.left);
        right.push_back(last.right);
      }
    }
  }

  std::vector<float> side() const {
    std::vector<float> s(left.size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * (left[i] - right[i]);
    return s;
  }

  DspParams params;
  StageContext ctx;
  std::unique_ptr<BeatPath> path;
  BeatSample last;
  std::vector<float> left, right;
};

TEST_F(BeatPathTest, ShiftRatioAndCompensationForWholeAndFineShifts) {
  struct Case {
    int semitones;
    float cents;
    double ratio;
    double low_db;   // shifted bass
    double high_db;  // shifted highs
    bool shifting;
  };
  const Case cases[] = {
      {0, 4.0f, 1.0023132, 2.0, 0.0, true},      // fine shift: compensation with o = 0
      {0, -3.0f, 0.9982686, -1.5, 0.8, true},    // any downward shift beyond 0.01 st
      {2, 0.0f, 1.1224620, 2.3, 0.12, true},
      {12, 0.0f, 2.0, 4.3, 0.92, true},
      {-3, 0.0f, 0.8408964, -1.9, 1.1, true},
      {-1, 30.0f, 0.9603729, -1.532, 0.824, true},  // -0.7 st
      {0, 0.5f, 1.0002888, 0.0, 0.0, false},      // below both thresholds
      {0, 0.0f, 1.0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " st " << c.cents << " ct");
    params.beat_semitone_shift = c.semitones;
    params.beat_fine_cents = c.cents;
    prepare();
    const BeatPath::Block& b = path->block();
    EXPECT_NEAR(b.ratio, c.ratio, 2e-6);
    EXPECT_NEAR(gain_db(b.gain_low), c.low_db, 1e-4);
    EXPECT_NEAR(gain_db(b.gain_high), c.high_db, 1e-4);
    EXPECT_EQ(b.shifting, c.shifting);
  }
}

// Which shifters are fed: all three while shifting, only the two high ones
// (at ratio 1, the priming path) in the lower chain modes, none otherwise.
TEST_F(BeatPathTest, ShiftersAreFedWhileShiftingOrPriming) {
  struct Case {
    int semitones;
    float mix;
    std::uint8_t chain_mode;
    bool low_fed;
    bool high_fed;
  };
  const Case cases[] = {
      {2, 1.0f, 1, true, true},  {2, 1.0f, 2, true, true},  {0, 1.0f, 0, false, true},
      {0, 1.0f, 1, false, true}, {2, 0.01f, 1, false, true}, {0, 1.0f, 2, false, false},
      {2, 0.01f, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " st, mix " << c.mix << ", mode "
                                      << int(c.chain_mode));
    path = std::make_unique<BeatPath>();
    params.beat_semitone_shift = c.semitones;
    params.autopitch_mix = c.mix;
    params.audio_chain_mode = c.chain_mode;
    run(100, [](std::size_t i) { return std::pair{sine(440, i, 0.1), sine(440, i, 0.1)}; });
    EXPECT_EQ(path->beat_shift_low.write_pos, c.low_fed ? 100u : 0u);
    EXPECT_EQ(path->beat_shift_left.write_pos, c.high_fed ? 100u : 0u);
    EXPECT_EQ(path->beat_shift_right.write_pos, c.high_fed ? 100u : 0u);
  }
}

// A key shift moves a tone in either band (the 80 Hz tone goes through the
// low shifter) by the ratio; with the mix at half both tones are heard, with
// the mix off only the original.
TEST_F(BeatPathTest, KeyShiftMovesTonesInBothBands) {
  struct Case {
    int semitones;
    double hz;
    float mix;
    double min_original, max_original;
    double min_shifted, max_shifted;
  };
  const Case cases[] = {
      {2, 600.0, 1.0f, 0.0, 0.02, 0.95, 1.01}, {-3, 600.0, 1.0f, 0.0, 0.02, 0.95, 1.01},
      {2, 80.0, 1.0f, 0.0, 0.1, 0.6, 1.01},  {2, 600.0, 0.5f, 0.3, 0.7, 0.3, 0.7},
      {2, 600.0, 0.0f, 0.99, 1.01, 0.0, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " st, " << c.hz << " Hz, mix " << c.mix);
    path = std::make_unique<BeatPath>();
    params.beat_semitone_shift = c.semitones;
    params.autopitch_mix = c.mix;
    run(48000, [&](std::size_t i) { return std::pair{sine(c.hz, i, 0.003), sine(c.hz, i, 0.003)}; },
        24000);
    const double to = c.hz * std::exp2(c.semitones / 12.0);
    const double original = band_fraction(left, 0.96 * c.hz, 1.04 * c.hz);
    const double shifted = band_fraction(left, 0.96 * to, 1.04 * to);
    EXPECT_GE(original, c.min_original);
    EXPECT_LE(original, c.max_original);
    EXPECT_GE(shifted, c.min_shifted);
    EXPECT_LE(shifted, c.max_shifted);
  }
}

TEST_F(BeatPathTest, RemoverAmount) {
  struct Case {
    bool karaoke;
    float cancel_pct;
    float remover;
  };
  const Case cases[] = {{false, 0.5f, 0.0f}, {true, 0.0f, 0.96f}, {true, 0.05f, 0.96f},
                        {true, 0.1f, 0.15f}, {true, 0.5f, 0.5f},  {true, 3.0f, 1.0f}};
  for (const Case& c : cases) {
    params.vocal_remover_karaoke = c.karaoke;
    params.vocal_cancel_pct = c.cancel_pct;
    prepare();
    EXPECT_FLOAT_EQ(path->block().remover, c.remover) << c.karaoke << " " << c.cancel_pct;
  }
}

// The remover takes the centre above 150 Hz out and leaves the centre bass
// and the sides alone. Levels are kept small so the level and bass stages
// stay neutral and the ratios compare like with like.
TEST_F(BeatPathTest, RemoverCancelsCentreAboveBassOnly) {
  struct Case {
    double hz;
    bool centre;
    double min_ratio;
    double max_ratio;
  };
  const Case cases[] = {
      {1000.0, true, 0.0, 0.06},  // more than 24 dB down
      {60.0, true, 0.85, 1.05},
      {1000.0, false, 1.0, 1.2},  // side gain grows with the remover (0.94 + 0.14·r)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hz << " Hz, centre " << c.centre);
    const auto in = [&](std::size_t i) {
      const float x = sine(c.hz, i, 0.003);
      return std::pair{x, c.centre ? x : -x};
    };
    double level[2];
    for (int on = 0; on < 2; ++on) {
      path = std::make_unique<BeatPath>();
      params.vocal_remover_karaoke = on == 1;
      run(24000, in, 9600);
      level[on] = rms(left) + rms(right);
    }
    const double ratio = level[1] / level[0];
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
  }
}

// A side-only tone comes out scaled by 0.94·w (nothing of the mid path is
// involved), with w clamped per voicing and fixed when the imager is off.
TEST_F(BeatPathTest, WidthScalesTheSide) {
  struct Case {
    bool imager;
    std::uint8_t chain_mode;
    float width_pct;
    float width;
  };
  const Case cases[] = {
      {false, 1, 150.0f, 0.96f}, {true, 1, 102.0f, 1.02f}, {true, 1, 200.0f, 1.06f},
      {true, 1, 10.0f, 0.65f},   {true, 2, 200.0f, 1.22f}, {true, 2, 50.0f, 0.85f},
      {true, 0, 90.0f, 0.90f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "imager " << c.imager << ", mode " << int(c.chain_mode)
                                      << ", width " << c.width_pct);
    path = std::make_unique<BeatPath>();
    params.imager_enabled = c.imager;
    params.audio_chain_mode = c.chain_mode;
    params.stereo_width_pct = c.width_pct;
    run(24000, [](std::size_t i) {
      const float x = sine(1000, i, 0.003);
      return std::pair{x, -x};
    }, 9600);
    EXPECT_FLOAT_EQ(path->block().width, c.width);
    // In voicing 2 the duck amount rests at 0.28 and lifts the side by kb·duck.
    const double boost = 1.0 + (c.chain_mode == 2 ? 0.18 : 0.1) * path->duck_amount;
    const double expected = 0.94 * c.width * boost;
    EXPECT_NEAR(tone_amplitude(side(), 1000.0) / 0.003, expected, 0.01 * expected);
  }
}

// A centre-only beat gets a Haas side from the widener taps, except for a
// mono send, where both channels stay identical.
TEST_F(BeatPathTest, MonoSendDropsTheHaasSide) {
  for (const bool mono : {false, true}) {
    SCOPED_TRACE(mono);
    path = std::make_unique<BeatPath>();
    params.send_to_phone_mono = mono;
    run(8000, [](std::size_t i) {
      const float x = sine(1000, i, 0.003);
      return std::pair{x, x};
    }, 4000);
    const double s = rms(side());
    if (mono) {
      EXPECT_EQ(left, right);
    } else {
      EXPECT_GT(s, 0.02 * rms(left));
    }
  }
}

// Duck gain in each mode after the duck amount has settled, with the input
// envelope held at E. The stage level must carry the same gain.
TEST_F(BeatPathTest, DuckGainInEachMode) {
  struct Case {
    const char* name;
    bool pk;
    bool ducker;
    float duck_db;
    std::uint8_t chain_mode;
    float env;
    float gain;
  };
  const Case cases[] = {
      {"ducker off", false, false, 12.0f, 1, 1.0f, 1.0f},
      {"ducker, cut capped at 1.2 dB", false, true, 12.0f, 1, 0.016f, 0.8709636f},
      {"ducker, 2 dB asks 0.7 dB", false, true, 2.0f, 1, 0.05f, 0.9225714f},
      {"ducker, below 1.5 R·G", false, true, 12.0f, 1, 0.014f, 1.0f},
      {"pk, mode 0, voice", true, false, 0.0f, 0, 0.02f, 0.28f},
      {"pk, mode 1, quiet", true, false, 0.0f, 1, 0.005f, 1.0f},
      {"pk, mode 2, halfway", true, false, 0.0f, 2, 0.019f, 0.5371429f},
      {"pk, mode 2, loud", true, false, 0.0f, 2, 1.0f, 0.28f},
      {"pk, mode 2, silent", true, false, 0.0f, 2, 0.0f, 1.0f},
      {"pk, mode 3, quarter", true, false, 0.0f, 3, 0.0155f, 0.6f},
      {"pk, mode 3, loud", true, false, 0.0f, 3, 0.1f, 0.28f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = std::make_unique<BeatPath>();
    params.pk_mode_ducking = c.pk;
    params.ducker_enabled = c.ducker;
    params.duck_amount_db = c.duck_db;
    params.audio_chain_mode = c.chain_mode;
    ctx.input_env = c.env;
    Noise noise;
    run(40000, [&](std::size_t) {
      const float x = 0.002f * noise.next();
      return std::pair{x, 0.5f * x};
    });
    EXPECT_NEAR(path->duck_gain, c.gain, 1e-4);
    // Small levels keep the level compensation at 1.
    EXPECT_NEAR(ctx.beat_level_for_stage, path->beat_level * c.gain, 1e-7);
  }
}

// The plain-mode ducker in voicings 0 and 1 acts at once: the very first
// sample above R·G is already at 0.28.
TEST_F(BeatPathTest, PkDuckingInLowModesHasNoGlide) {
  params.pk_mode_ducking = true;
  params.audio_chain_mode = 0;
  ctx.input_env = 0.02f;
  prepare();
  const BeatSample ducked = path->process(params, 0.001f, 0.001f, ctx);
  EXPECT_FLOAT_EQ(path->duck_gain, 0.28f);
  auto plain = std::make_unique<BeatPath>();
  ctx.input_env = 0.0f;
  plain->prepare_block(params, ctx);
  const BeatSample open = plain->process(params, 0.001f, 0.001f, ctx);
  // Only the pocket blend differs, by the first step of the duck amount.
  EXPECT_NEAR(ducked.left, 0.28f * open.left, 1e-4 * std::fabs(open.left));
}

// Loud beats are pulled down toward the loudness target (never below 0.38),
// quiet ones lifted (never above 1.95).
TEST_F(BeatPathTest, LevelCompensationTowardTarget) {
  struct Case {
    float amplitude;
    double min_gain;
    double max_gain;
  };
  const Case cases[] = {{0.6f, 0.38, 0.75}, {0.1f, 1.1, 1.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amplitude);
    path = std::make_unique<BeatPath>();
    std::vector<float> program;
    prepare();
    for (std::size_t i = 0; i < 48000; ++i) {
      const float x = sine(1000, i, c.amplitude);
      last = path->process(params, x, x, ctx);
      if (i >= 38400) program.push_back(last.program_left);
    }
    const double gain = tone_amplitude(program, 1000.0) / c.amplitude;
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
    EXPECT_FLOAT_EQ(ctx.beat_level, path->beat_level);
  }
}

}  // namespace
}  // namespace korvex
