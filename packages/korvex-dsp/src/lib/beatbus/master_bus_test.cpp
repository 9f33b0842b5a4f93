#include "beatbus/master_bus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "beatbus/test_signals.hpp"

namespace korvex {
namespace {

using testing::band_fraction;
using testing::Noise;
using testing::rms;
using testing::sine;

struct Input {
  float voice_left = 0.0f, voice_right = 0.0f;
  BeatSample beat;
};

// A master bus with the stage switched off (no reverb, delay or DJ vocal,
// and a fresh stage with no tail), so what comes out is the bus alone.
class MasterBusTest : public ::testing::Test {
 protected:
  MasterBusTest() : bus(std::make_unique<MasterBus>()), stage(std::make_unique<SpatialProcessor>()) {
    params.reverb_enabled = false;
    params.delay_enabled = false;
    params.dj_fx_vocal = false;
    params.tc_vitamin_enabled = false;
    params.beat_volume = 1.0f;
    ctx.detector_ref = 1.0f;
    ctx.comp_attack = std::exp(-1.0f / (10.0f * 48.0f));
    ctx.comp_release_fast = std::exp(-1.0f / (100.0f * 48.0f));
  }

  void prepare() { bus->prepare_block(params, ctx); }

  BusSample step(const Input& in) {
    return bus->process(params, *stage, in.voice_left, in.voice_right, in.beat, ctx);
  }

  // n samples from in(i), one block; every output kept.
  std::vector<BusSample> run(std::size_t n, const std::function<Input(std::size_t)>& in) {
    prepare();
    std::vector<BusSample> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(step(in(i)));
    return out;
  }

  DspParams params;
  StageContext ctx;
  std::unique_ptr<MasterBus> bus;
  std::unique_ptr<SpatialProcessor> stage;
};

Input same_everywhere(float v) {
  Input in;
  in.voice_left = in.voice_right = v;
  in.beat.left = in.beat.right = v;
  in.beat.program_left = in.beat.program_right = v;
  return in;
}

// Full-scale stress at +12 dB on voice, beat bus and beat program, with the
// push at its maximum and the voicing-2 lift on: no output or program sample
// may pass the ceiling.
TEST_F(MasterBusTest, LimiterNeverPassesTheCeiling) {
  struct Signal {
    const char* name;
    std::function<Input(std::size_t)> make;
  };
  const float kHot = 4.0f;  // +12 dB
  auto noise = std::make_shared<Noise>();
  const Signal signals[] = {
      {"clicks after silence",
       [&](std::size_t i) { return same_everywhere(i % 2000 == 1500 ? kHot : 0.0f); }},
      {"alternating clicks",
       [&](std::size_t i) {
         return same_everywhere(i % 700 == 0 ? ((i / 700) % 2 ? kHot : -kHot) : 0.0f);
       }},
      {"square 100 Hz, channels opposed",
       [&](std::size_t i) {
         const float v = (i / 240) % 2 ? kHot : -kHot;
         Input in = same_everywhere(v);
         in.voice_right = in.beat.right = in.beat.program_right = -v;
         return in;
       }},
      {"square bursts",
       [&](std::size_t i) {
         return same_everywhere((i / 3000) % 2 ? ((i / 60) % 2 ? kHot : -kHot) : 0.0f);
       }},
      {"noise", [=](std::size_t) {
         Input in;
         in.voice_left = kHot * noise->next();
         in.voice_right = kHot * noise->next();
         in.beat.left = in.beat.program_left = kHot * noise->next();
         in.beat.right = in.beat.program_right = kHot * noise->next();
         return in;
       }},
  };
  struct Ceiling {
    float db;
    double ceiling;
  };
  const Ceiling ceilings[] = {{0.0f, 0.9660509}, {-0.5f, 0.9440609}, {-3.0f, 0.7079458},
                              {-20.0f, 0.5011872}};
  for (const Ceiling& c : ceilings) {
    for (const Signal& s : signals) {
      for (const std::uint8_t mode : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << s.name << ", ceiling " << c.db << " dB, mode "
                                          << int(mode));
        bus = std::make_unique<MasterBus>();
        params.master_limiter_ceiling_db = c.db;
        params.tc_l2_thresh_db = -12.0f;
        params.audio_chain_mode = mode;
        params.tc_vitamin_enabled = true;
        params.tc_vitamin_punch = 1.0f;
        params.beat_volume = 1.5f;
        prepare();
        EXPECT_NEAR(bus->block().ceiling, c.ceiling, 1e-6);
        const float limit = bus->block().ceiling;
        float worst = 0.0f;
        for (std::size_t i = 0; i < 24000; ++i) {
          const BusSample o = step(s.make(i));
          worst = std::fmax(worst, std::fmax(std::fabs(o.out_left), std::fabs(o.out_right)));
          worst = std::fmax(worst, std::fmax(std::fabs(o.program_left), std::fabs(o.program_right)));
        }
        EXPECT_LE(worst, limit);
        EXPECT_GT(worst, 0.9f * limit);  // the stress did reach the clip
      }
    }
  }
}

// Push gain cases; a quiet mix (below 0.9·c) passes the limiter and the soft
// clip untouched, so the output is the push times the sum.
TEST_F(MasterBusTest, PushGain) {
  struct Case {
    float thresh_db;
    double push_db;
  };
  const Case cases[] = {{-0.5f, 0.0}, {0.0f, 0.0},   {6.0f, 0.0},
                        {-4.2f, 0.888}, {-12.0f, 2.76}, {-40.0f, 2.76}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thresh_db);
    bus = std::make_unique<MasterBus>();
    params.tc_l2_thresh_db = c.thresh_db;
    params.beat_volume = 0.78f;
    const double gp = std::pow(10.0, c.push_db / 20.0);
    const auto out = run(4800, [](std::size_t i) {
      Input in;
      in.voice_left = sine(300, i, 0.1);
      in.voice_right = sine(500, i, 0.1);
      in.beat.left = sine(80, i, 0.2);
      in.beat.right = sine(90, i, 0.2);
      in.beat.program_left = sine(80, i, 0.25);
      in.beat.program_right = sine(90, i, 0.25);
      return in;
    });
    EXPECT_NEAR(bus->block().push, gp, 1e-5);
    for (std::size_t i = 0; i < out.size(); i += 97) {
      const double vl = sine(300, i, 0.1), vr = sine(500, i, 0.1);
      EXPECT_NEAR(out[i].out_left, gp * (vl + sine(80, i, 0.2)), 1e-5);
      EXPECT_NEAR(out[i].out_right, gp * (vr + sine(90, i, 0.2)), 1e-5);
      EXPECT_NEAR(out[i].program_left, gp * 0.78 * sine(80, i, 0.25), 1e-5);
      EXPECT_NEAR(out[i].vocal_left, vl, 1e-7);
    }
  }
}

// The enhancer works in chain modes 1 to 3 only; elsewhere voice and beat
// reach the bus buffers untouched.
TEST_F(MasterBusTest, EnhancerOnlyInModesOneToThree) {
  struct Case {
    bool enabled;
    std::uint8_t mode;
    bool enhanced;
  };
  const Case cases[] = {{true, 0, false}, {true, 1, true},  {true, 2, true},
                        {true, 3, true},  {true, 4, false}, {false, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << ", mode " << int(c.mode));
    bus = std::make_unique<MasterBus>();
    params.tc_vitamin_enabled = c.enabled;
    params.tc_vitamin_punch = 1.0f;
    params.audio_chain_mode = c.mode;
    Noise noise;
    std::vector<Input> ins(4800);
    for (Input& in : ins) {
      in.voice_left = 0.1f * noise.next();
      in.voice_right = 0.1f * noise.next();
      in.beat.left = in.beat.program_left = 0.1f * noise.next();
      in.beat.right = in.beat.program_right = 0.1f * noise.next();
    }
    const auto out = run(ins.size(), [&](std::size_t i) { return ins[i]; });
    float diff = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
      diff = std::fmax(diff, std::fabs(out[i].vocal_left - ins[i].voice_left));
      diff = std::fmax(diff, std::fabs(out[i].vocal_right - ins[i].voice_right));
      diff = std::fmax(diff, std::fabs(out[i].beat_left - ins[i].beat.left));
      diff = std::fmax(diff, std::fabs(out[i].beat_right - ins[i].beat.right));
    }
    if (c.enhanced) {
      EXPECT_GT(diff, 1e-3f);
    } else {
      EXPECT_EQ(diff, 0.0f);
    }
  }
}

// A mono send gives two identical outputs whatever the content, with the
// limiter working and with the tape stop engaged.
TEST_F(MasterBusTest, MonoSendGivesIdenticalChannels) {
  for (const bool tape_stop : {false, true}) {
    SCOPED_TRACE(tape_stop);
    bus = std::make_unique<MasterBus>();
    params.send_to_phone_mono = true;
    params.dj_fx_stop = tape_stop;
    params.audio_chain_mode = 2;
    params.tc_vitamin_enabled = true;
    Noise noise;
    const auto out = run(20000, [&](std::size_t i) {
      Input in;
      in.voice_left = sine(440, i, 0.9);
      in.voice_right = 0.7f * noise.next();
      in.beat.left = sine(60, i, 0.8);
      in.beat.right = -0.5f * noise.next();
      return in;
    });
    bool louder_than_threshold = false;
    for (const BusSample& s : out) {
      ASSERT_EQ(s.out_left, s.out_right);
      louder_than_threshold |= std::fabs(s.out_left) > bus->block().threshold;
    }
    EXPECT_TRUE(louder_than_threshold);
  }
}

// Tape stop: the speed falls at the rate set by the knob down to 15 %, the
// master drops in pitch and level; released, the speed climbs back at
// 0.001 per sample and the master is the plain sum again at once.
TEST_F(MasterBusTest, TapeStopSlowsAndRecovers) {
  struct Case {
    float knob;
    std::size_t samples_to_floor;
  };
  const Case cases[] = {{1.0f, 10625}, {0.1f, 32692}, {0.02f, 32692}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    bus = std::make_unique<MasterBus>();
    params.autodj_tapestop_speed = c.knob;
    params.tc_l2_thresh_db = 0.0f;  // no push: the sum is voice + beat
    const auto tone = [](std::size_t i) {
      Input in;
      in.voice_left = in.voice_right = sine(1000, i, 0.2);
      return in;
    };

    params.dj_fx_stop = true;
    const std::size_t half = c.samples_to_floor / 2;
    run(half, tone);
    const double step = 2e-5 + 6e-5 * std::fmax(c.knob, 0.1f);
    EXPECT_NEAR(bus->tape_speed, 1.0 - static_cast<double>(half) * step, 1e-3);
    run(c.samples_to_floor - half - c.samples_to_floor / 50, tone);  // 98 % of the way
    EXPECT_GT(bus->tape_speed, 0.15f);
    const auto slowed = run(9600, tone);
    EXPECT_FLOAT_EQ(bus->tape_speed, 0.15f);
    std::vector<float> left;
    for (std::size_t i = 4800; i < slowed.size(); ++i) left.push_back(slowed[i].out_left);
    // At 15 % the shifter runs at its slowest ratio, 0.35: 1 kHz lands near 350 Hz.
    EXPECT_GT(band_fraction(left, 300.0, 400.0), 0.8);
    EXPECT_LT(band_fraction(left, 900.0, 1100.0), 0.01);
    EXPECT_LT(rms(left), 0.5 * 0.2 / std::sqrt(2.0));

    params.dj_fx_stop = false;
    const std::size_t fed = bus->tapestop_left.write_pos;
    const auto recovered = run(850, tone);
    EXPECT_NEAR(bus->tape_speed, 1.0f, 1e-4);
    EXPECT_EQ(bus->tapestop_left.write_pos, fed);
    for (std::size_t i = 0; i < recovered.size(); i += 50) {
      EXPECT_FLOAT_EQ(recovered[i].out_left, sine(1000, i, 0.2));
    }
  }
}

// The vocal bus leveller rides a loud voice down: softly over a quiet beat,
// with its own knee in the PK voicings.
TEST_F(MasterBusTest, LevellerRidesLoudVoiceDown) {
  struct Case {
    bool pk;
    std::uint8_t mode;
    float voice;
    double min_gain, max_gain;
  };
  const Case cases[] = {
      {false, 1, 0.2f, 1.0, 1.0},   // below the knee: untouched
      {false, 1, 0.9f, 0.55, 0.75}, // knee at 0.38
      {true, 2, 0.3f, 1.08, 1.08},  // PK lift only
      {true, 2, 0.9f, 0.55, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pk " << c.pk << ", voice " << c.voice);
    bus = std::make_unique<MasterBus>();
    params.pk_mode_ducking = c.pk;
    params.audio_chain_mode = c.mode;
    ctx.beat_level_for_stage = 0.0f;
    const auto out = run(24000, [&](std::size_t i) {
      Input in;
      in.voice_left = in.voice_right = sine(200, i, c.voice);
      return in;
    });
    std::vector<float> v;
    for (std::size_t i = 12000; i < out.size(); ++i) v.push_back(out[i].vocal_left);
    const double gain = rms(v) / (c.voice / std::sqrt(2.0));
    EXPECT_GE(gain, c.min_gain - 1e-3);
    EXPECT_LE(gain, c.max_gain + 1e-3);
  }
}

}  // namespace
}  // namespace korvex
