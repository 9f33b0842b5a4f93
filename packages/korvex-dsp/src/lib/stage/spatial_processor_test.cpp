#include "stage/spatial_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex {
namespace {

constexpr int kRate = 48000;

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// Deterministic noise in [-1, 1).
struct Noise {
  std::uint32_t state = 12345u;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
};

// Drives the processor the way the master does: filters once per block of
// 256 samples, then the samples.
class StageRun {
 public:
  StageRun() : stage_(std::make_unique<SpatialProcessor>()) {}

  SpatialProcessor& stage() { return *stage_; }

  // Runs n samples; in(i) gives the (left, right) input, voice level g and
  // beat level h are held constant. Appends to out when given.
  template <typename In>
  void run(const DspParams& p, int n, In in, float g, float h, Stereo* out = nullptr) {
    for (int i = 0; i < n; ++i) {
      if (counter_ % 256 == 0) stage_->update_filters(p);
      ++counter_;
      const auto [l, r] = in(i);
      const auto [ol, orr] = stage_->process(p, l, r, g, h);
      if (out) {
        out->left.push_back(ol);
        out->right.push_back(orr);
      }
    }
  }

  void silence(const DspParams& p, int n, float g, float h, Stereo* out = nullptr) {
    run(p, n, [](int) { return std::pair{0.0f, 0.0f}; }, g, h, out);
  }

 private:
  std::unique_ptr<SpatialProcessor> stage_;
  std::uint64_t counter_ = 0;
};

double energy(const std::vector<float>& x, std::size_t from, std::size_t len) {
  double e = 0.0;
  for (std::size_t i = from; i < from + len && i < x.size(); ++i) e += double(x[i]) * x[i];
  return e;
}

// Only the plain echo is audible: no long or short room, echo at full amount.
DspParams echo_only_params() {
  DspParams p;
  p.reverb_enabled = true;  // the plain echo is heard only with the reverb on
  p.tc_vang_dai_level = 0.0f;
  p.tc_vang_ngan_level = 0.0f;
  p.delay_enabled = true;
  p.tc_delay_level = 1.0f;
  p.delay_auto_duck = false;
  p.delay_feedback = 0.04f;
  return p;
}

// ---------------------------------------------------------------- reverb

struct TailCase {
  const char* name;
  std::uint8_t chain_mode;
  bool bpm_sync;
  float bpm;
  float beat_level;
  bool with_echo;
  float rt60;  // seconds for 60 dB of decay; 0: not measured (the echo's bursts)
};

class ReverbTail : public ::testing::TestWithParam<TailCase> {};

// The largest room, least damping and the tempo that maximises the feedback
// must still give a tail whose energy only falls once the burst has passed,
// and the room must last as long as it should: the decay rate fitted over
// the tail, as seconds per 60 dB, tells the largest room from one whose
// loop gain is a little higher (0.93 stretches the normal room to 2.8 s)
// or lower.
TEST_P(ReverbTail, EnergyFallsWindowByWindow) {
  const TailCase& c = GetParam();
  DspParams p;
  p.audio_chain_mode = c.chain_mode;
  p.reverb_room_size = 1.0f;
  p.reverb_damping = 0.0f;
  p.reverb_bpm_sync = c.bpm_sync;
  p.bpm = c.bpm;
  p.reverb_predelay_ms = 200.0f;
  p.reverb_volume = 2.0f;
  p.tc_vang_dai_level = 2.0f;
  p.tc_vang_ngan_level = 1.2f;
  if (c.with_echo) {
    p.delay_enabled = true;
    p.tc_delay_level = 1.0f;
    p.delay_feedback = 1.0f;
    p.dj_fx_vocal = true;
    p.dj_fx_mode = "Ping-Pong";
    p.delay_note_div = "1/2";
  }
  const float g = 0.05f;
  StageRun run;
  run.silence(p, 2 * kRate, g, c.beat_level);  // let the return level settle
  const float settled = run.stage().wet_gain;
  EXPECT_GT(settled, 0.1f);

  Noise noise;
  run.run(p, kRate / 5, [&](int) { float v = 0.3f * noise.next(); return std::pair{v, -v * 0.5f}; },
          g, c.beat_level);
  Stereo out;
  const int tail_seconds = c.with_echo ? 13 : 4;
  run.silence(p, tail_seconds * kRate, g, c.beat_level, &out);

  // With the echo the repeats come in bursts and the auto-pan sways them:
  // at 144 bpm a "1/2" round trip is 40000 + 60000 samples and two of them
  // span exactly five pan cycles, so each window sees the same pattern.
  // Without the echo, 100 ms windows.
  const std::size_t window = c.with_echo ? 200000 : 4800;
  const std::size_t skip = c.with_echo ? 0 : 9600;
  std::vector<double> e;
  for (std::size_t at = skip; at + window <= out.left.size(); at += window) {
    e.push_back(energy(out.left, at, window) + energy(out.right, at, window));
  }
  ASSERT_GE(e.size(), 3u);
  EXPECT_GT(e.front(), 1e-4);
  for (std::size_t k = 1; k < e.size(); ++k) {
    EXPECT_LE(e[k], e[k - 1]) << "window " << k;
  }
  EXPECT_LT(e.back(), e.front() * 1e-3);
  EXPECT_TRUE(std::isfinite(e.back()));

  if (c.rt60 > 0.0f) {
    // Least-squares line through the windows' levels in dB.
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    const double n = static_cast<double>(e.size());
    for (std::size_t k = 0; k < e.size(); ++k) {
      const double t = static_cast<double>(k * window) / kRate;
      const double db = 10.0 * std::log10(e[k]);
      sx += t;
      sy += db;
      sxx += t * t;
      sxy += t * db;
    }
    const double db_per_second = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    ASSERT_LT(db_per_second, 0.0);
    EXPECT_NEAR(-60.0 / db_per_second, c.rt60, 0.12);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LargestRoom, ReverbTail,
    ::testing::Values(TailCase{"Normal", 1, true, 40.0f, 0.0f, false, 2.35f},
                      TailCase{"NormalOverBeat", 0, true, 40.0f, 0.05f, false, 2.35f},
                      TailCase{"Chain2", 2, true, 40.0f, 0.05f, false, 2.55f},
                      TailCase{"Chain2NoSync", 2, false, 200.0f, 0.0f, false, 2.55f},
                      TailCase{"EchoMaxFeedback", 1, true, 144.0f, 0.0f, true, 0.0f},
                      TailCase{"Chain2EchoMaxFeedback", 2, true, 144.0f, 0.05f, true, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
  const char* name;
  std::uint8_t chain_mode;
  void (*stop)(DspParams&);
  float beat_level;
};

class WetGainToZero : public ::testing::TestWithParam<SilenceCase> {};

// Once the room has nothing to return, the level lands on exactly 0 (the
// master stops calling the stage only then) and the voice passes untouched.
TEST_P(WetGainToZero, SnapsToZeroAndPassesDry) {
  const SilenceCase& c = GetParam();
  DspParams p;
  p.audio_chain_mode = c.chain_mode;
  StageRun run;
  Noise noise;
  run.run(p, kRate, [&](int) { float v = 0.2f * noise.next(); return std::pair{v, v}; }, 0.05f,
          0.05f);
  ASSERT_GT(run.stage().wet_gain, 0.1f);

  c.stop(p);
  int n = 0;
  while (run.stage().wet_gain != 0.0f && n < 2 * kRate) {
    run.silence(p, 1, 0.0f, c.beat_level);
    ++n;
  }
  EXPECT_EQ(run.stage().wet_gain, 0.0f);
  EXPECT_LT(n, kRate);

  // From here on the stage adds nothing to the voice.
  Stereo out;
  std::vector<float> in;
  run.run(p, kRate / 2, [&](int i) {
    const float v = 0.4f * std::sin(0.05f * float(i));
    in.push_back(v);
    return std::pair{v, -v};
  }, 0.2f, c.beat_level, &out);
  EXPECT_EQ(run.stage().wet_gain, 0.0f);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(out.left[i], in[i]) << i;
    ASSERT_EQ(out.right[i], -in[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stops, WetGainToZero,
    ::testing::Values(
        SilenceCase{"ReverbOff", 1, [](DspParams& p) { p.reverb_enabled = false; }, 0.05f},
        SilenceCase{"ReverbOffChain2", 2, [](DspParams& p) { p.reverb_enabled = false; }, 0.05f},
        SilenceCase{"PausedBeat", 1, [](DspParams& p) { p.auto_mute_reverb_on_pause = true; },
                    0.0f},
        SilenceCase{"MuteAllSends", 0, [](DspParams& p) { p.tc_mute_all_sends = true; }, 0.05f}),
    [](const auto& info) { return std::string(info.param.name); });

// The return settles lower under a louder voice and swells back to its
// resting level between phrases: in the normal voicings from the full send
// down to 0.78 of it, in voicing 2 from 1.16 down to 0.56 (it swells above
// the send). The send here is 1; the voice walks up and back down, and the
// level settles at every step.
TEST(SpatialProcessor, ReturnDucksUnderTheVoiceAndSwellsBetweenPhrases) {
  struct Step {
    float voice;
    float level;
  };
  struct Case {
    std::uint8_t chain_mode;
    Step steps[5];
  };
  const Case cases[] = {
      {1, {{0.0f, 1.0f}, {0.2f, 0.89f}, {0.6f, 0.78f}, {0.05f, 0.9725f}, {0.0f, 1.0f}}},
      {0, {{0.0f, 1.0f}, {0.6f, 0.78f}, {0.0f, 1.0f}, {0.3f, 0.835f}, {0.0f, 1.0f}}},
      {2, {{0.0f, 1.16f}, {0.05f, 0.92f}, {0.3f, 0.56f}, {0.1f, 0.68f}, {0.0f, 1.16f}}},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.audio_chain_mode = c.chain_mode;
    p.reverb_volume = 0.58f;
    p.tc_vang_dai_level = 1.0f;
    StageRun run;
    for (const Step& step : c.steps) {
      run.silence(p, 3 * kRate, step.voice, 0.0f);
      EXPECT_NEAR(run.stage().wet_gain, step.level, 0.002f)
          << "voicing " << int(c.chain_mode) << ", voice " << step.voice;
    }
  }
}

// Mute-all-sends silences every wet path at once, whatever else is on.
TEST(SpatialProcessor, MuteAllSendsGivesNoWetOutput) {
  for (std::uint8_t mode = 0; mode <= 3; ++mode) {
    DspParams p;
    p.audio_chain_mode = mode;
    p.tc_mute_all_sends = true;
    p.delay_enabled = true;
    p.tc_delay_level = 1.0f;
    p.reverse_reverb_enabled = true;
    p.dj_fx_vocal = true;
    p.dj_fx_mode = "Ping-Pong Slapback Shimmer Reverse Accel";
    p.tc_vang_ngan_level = 1.0f;
    SpatialProcessor stage;
    Noise noise;
    for (int i = 0; i < kRate; ++i) {
      if (i % 256 == 0) stage.update_filters(p);
      const float l = 0.5f * noise.next();
      const float r = 0.5f * noise.next();
      const auto [ol, orr] =
          stage.process_with_stage_cohesion(p, l, r, noise.next(), noise.next(), 0.2f, 0.1f);
      ASSERT_EQ(ol, l) << "mode " << int(mode) << " sample " << i;
      ASSERT_EQ(orr, r) << "mode " << int(mode) << " sample " << i;
    }
    EXPECT_EQ(stage.wet_gain, 0.0f);
  }
}

TEST(SpatialProcessor, ReverbAddsWetSignalWhenOn) {
  DspParams p;
  StageRun run;
  Noise noise;
  Stereo out;
  std::vector<float> in;
  run.run(p, kRate, [&](int) { float v = 0.2f * noise.next(); in.push_back(v); return std::pair{v, v}; },
          0.05f, 0.05f, &out);
  double diff = 0.0;
  for (std::size_t i = kRate / 2; i < in.size(); ++i) diff += std::fabs(out.left[i] - in[i]);
  EXPECT_GT(diff / (kRate / 2), 0.005);
}

TEST(SpatialProcessor, PredelayTargets) {
  struct Case {
    float ms;
    bool sync;
    float bpm;
    float samples;
  };
  const Case cases[] = {
      {48.0f, false, 70.0f, 2304.0f},
      {61.0f, false, 70.0f, 968.64f},
      {200.0f, false, 70.0f, 2169.6f},
      {20.0f, true, 180.0f, 20.0f * 96.0f / 90.0f * 48.0f},  // 180 bpm runs at 90
      {2.0f, false, 70.0f, 384.0f},
  };
  for (const Case& c : cases) {
    DspParams p;
    p.reverb_predelay_ms = c.ms;
    p.reverb_bpm_sync = c.sync;
    p.bpm = c.bpm;
    SpatialProcessor stage;
    stage.process(p, 0.0f, 0.0f, 0.0f, 0.0f);
    EXPECT_NEAR(stage.predelay_time, c.samples, 0.01f) << c.ms;
  }
}

// ------------------------------------------------------------------ echo

struct DelayCase {
  float bpm;
  const char* division;
  const char* dj_mode;  // nullptr: no DJ effect
  float samples;
  float tolerance;
};

class EchoTime : public ::testing::TestWithParam<DelayCase> {};

// An impulse comes back once per note division at the song's tempo.
TEST_P(EchoTime, FirstEchoOfImpulse) {
  const DelayCase& c = GetParam();
  DspParams p = echo_only_params();
  p.bpm = c.bpm;
  p.delay_note_div = c.division;
  if (c.dj_mode) {
    p.dj_fx_vocal = true;
    p.dj_fx_mode = c.dj_mode;
  }
  StageRun run;
  Stereo out;
  run.run(p, 60000, [](int i) { return std::pair{i == 0 ? 1.0f : 0.0f, i == 0 ? 1.0f : 0.0f}; },
          0.01f, 0.0f, &out);
  EXPECT_NEAR(run.stage().echo_time, c.samples, 0.02f);

  // The early reflections of the impulse are over by 3000 samples.
  std::size_t peak_at = 0;
  float peak = 0.0f;
  for (std::size_t i = 3000; i < out.left.size(); ++i) {
    const float v = std::fabs(out.left[i]) + std::fabs(out.right[i]);
    if (v > peak) {
      peak = v;
      peak_at = i;
    }
  }
  EXPECT_GT(peak, 0.001f);
  EXPECT_GE(float(peak_at), c.samples - 1.0f);
  EXPECT_LE(float(peak_at), c.samples + c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Divisions, EchoTime,
    ::testing::Values(DelayCase{70.0f, "1/8", nullptr, 20571.43f, 8.0f},
                      DelayCase{120.0f, "1/8", nullptr, 12000.0f, 8.0f},
                      DelayCase{120.0f, "unknown", nullptr, 12000.0f, 8.0f},
                      DelayCase{160.0f, "1/4", nullptr, 36000.0f, 8.0f},  // halved to 80
                      DelayCase{90.0f, "1/4", nullptr, 32000.0f, 8.0f},
                      DelayCase{40.0f, "1/2", nullptr, 47360.0f, 8.0f},  // held at the cap
                      DelayCase{140.0f, "1/2", nullptr, 41142.86f, 8.0f},
                      DelayCase{120.0f, "1/4D", nullptr, 36000.0f, 8.0f},
                      DelayCase{90.0f, "1/2T", nullptr, 42666.66f, 8.0f},
                      DelayCase{100.0f, "1/8D", nullptr, 21600.0f, 8.0f},
                      DelayCase{120.0f, "1/4T", nullptr, 16000.02f, 8.0f},
                      DelayCase{120.0f, "1/8T", nullptr, 7999.99f, 8.0f},
                      DelayCase{200.0f, "1/16", nullptr, 7200.0f, 8.0f},
                      DelayCase{70.0f, "1/16", nullptr, 10285.71f, 8.0f},
                      DelayCase{70.0f, "1/4", "Slapback", 4080.0f, 8.0f},
                      DelayCase{140.0f, "1/2", "Slapback", 4080.0f, 8.0f},
                      DelayCase{120.0f, "1/4", "08 - Up-Down Delay", 24000.0f, 100.0f}),
    [](const auto& info) {
      std::string name = "Bpm" + std::to_string(int(info.param.bpm)) + "_" +
                         info.param.division + (info.param.dj_mode ? info.param.dj_mode : "");
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

struct PingPongCase {
  const char* name;
  bool ping_pong;
  const char* dj_mode;
  float left_factor;  // left repeat time relative to the right one
};

class EchoPingPong : public ::testing::TestWithParam<PingPongCase> {};

// A voice on the left comes back left, then right, then left: each line
// is fed by the other's repeat.
TEST_P(EchoPingPong, RepeatsAlternateSides) {
  const PingPongCase& c = GetParam();
  DspParams p = echo_only_params();
  p.bpm = 120.0f;  // "1/8": 12000 samples
  p.delay_feedback = 0.14f;
  p.delay_ping_pong = c.ping_pong;
  if (c.dj_mode) {
    p.dj_fx_vocal = true;
    p.dj_fx_mode = c.dj_mode;
  }
  const float u = 12000.0f;
  const float y = c.left_factor * u;
  StageRun run;
  Stereo out;
  run.run(p, 80000, [](int i) { return std::pair{i == 0 ? 1.0f : 0.0f, 0.0f}; }, 0.01f, 0.0f,
          &out);

  const float arrivals[] = {y, y + u, 2 * y + u, 2 * y + 2 * u};
  for (int k = 0; k < 4; ++k) {
    const auto at = static_cast<std::size_t>(arrivals[k]);
    const double el = energy(out.left, at, 400);
    const double er = energy(out.right, at, 400);
    const bool left_turn = (k % 2 == 0);
    EXPECT_GT(el + er, 1e-14) << "repeat " << k;
    if (left_turn) {
      EXPECT_GT(el, 3.0 * er) << "repeat " << k;
    } else {
      EXPECT_GT(er, 3.0 * el) << "repeat " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EchoPingPong,
    ::testing::Values(PingPongCase{"Plain", false, nullptr, 1.0f},
                      PingPongCase{"PingPongSwitch", true, nullptr, 1.06f},
                      PingPongCase{"DjPingPong", false, "Ping-Pong Delay", 1.333333f}),
    [](const auto& info) { return std::string(info.param.name); });

// The echo ducks while the voice is loud and blooms in the gaps; without
// auto-duck the voice level does not touch it.
TEST(SpatialProcessor, EchoAutoDuck) {
  auto echo_peak = [](bool auto_duck, float voice_at_echo) {
    DspParams p = echo_only_params();
    p.bpm = 120.0f;
    p.delay_auto_duck = auto_duck;
    p.delay_auto_sens = 0.72f;
    StageRun run;
    run.run(p, 10000, [](int i) { return std::pair{i == 0 ? 1.0f : 0.0f, i == 0 ? 1.0f : 0.0f}; },
            0.01f, 0.0f);
    Stereo out;
    run.silence(p, 4000, voice_at_echo, 0.0f, &out);
    float peak = 0.0f;
    for (std::size_t i = 0; i < out.left.size(); ++i) {
      peak = std::max(peak, std::fabs(out.left[i]) + std::fabs(out.right[i]));
    }
    return peak;
  };
  const float quiet = echo_peak(true, 0.0f);
  const float loud = echo_peak(true, 0.3f);
  ASSERT_GT(quiet, 0.001f);
  // Gain 0.85 in the gaps, floor 0.22 under a loud voice.
  EXPECT_NEAR(loud / quiet, 0.22f / 0.85f, 0.03f);
  EXPECT_NEAR(echo_peak(false, 0.3f) / echo_peak(false, 0.0f), 1.0f, 0.03f);
}

// The plain echo runs silently when the reverb is off; DJ echoes speak alone.
TEST(SpatialProcessor, EchoOutputNeedsReverbOrDjMode) {
  auto echo_energy = [](bool reverb, const char* dj_mode) {
    DspParams p = echo_only_params();
    p.reverb_enabled = reverb;
    p.bpm = 120.0f;
    if (dj_mode) {
      p.dj_fx_vocal = true;
      p.dj_fx_mode = dj_mode;
    }
    StageRun run;
    Stereo out;
    run.run(p, 30000, [](int i) { return std::pair{i == 0 ? 1.0f : 0.0f, 0.0f}; }, 0.01f, 0.0f,
            &out);
    return energy(out.left, 3000, 27000) + energy(out.right, 3000, 27000);
  };
  EXPECT_EQ(echo_energy(false, nullptr), 0.0);
  EXPECT_GT(echo_energy(true, nullptr), 1e-6);
  EXPECT_GT(echo_energy(false, "Slapback"), 1e-6);
}

// The texts are read through a cache that only notices a changed text; a
// new division or DJ mode must still count from the next block, also when
// the new text has the old length.
TEST(SpatialProcessor, TextParametersTakeEffectOnTheNextBlock) {
  struct Step {
    const char* division;
    const char* dj_mode;  // nullptr: DJ effects off
    float echo_time;
  };
  // The last mode is longer than the cache holds and is searched each time.
  const std::string long_mode = "08 - Up-Down Delay" + std::string(80, ' ') + "Slapback";
  const Step steps[] = {
      {"1/4", nullptr, 24000.0f},          {"1/8", nullptr, 12000.0f},
      {"1/8", "Slapback", 4080.0f},        {"1/8", "Slapbacc", 12000.0f},
      {"1/2T", nullptr, 32000.0f},         {"1/4", long_mode.c_str(), 4080.0f},
      {"1/4", "08 - Up-Down Delay", 24000.0f},
  };
  DspParams p = echo_only_params();
  p.bpm = 120.0f;
  auto stage = std::make_unique<SpatialProcessor>();
  stage->update_filters(p);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.division) + " / " + (s.dj_mode ? s.dj_mode : "-"));
    p.delay_note_div = s.division;
    p.dj_fx_vocal = s.dj_mode != nullptr;
    if (s.dj_mode) p.dj_fx_mode = s.dj_mode;
    stage->update_filters(p);
    // A voice level below the glide threshold: the echo time jumps.
    stage->process(p, 0.0f, 0.0f, 0.01f, 0.0f);
    EXPECT_NEAR(stage->echo_time, s.echo_time, 0.02f);
  }
}

}  // namespace
}  // namespace korvex
