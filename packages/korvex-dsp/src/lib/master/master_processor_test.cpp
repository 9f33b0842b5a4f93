#include "master/master_processor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace korvex {
namespace {

struct Io {
  std::vector<float> mic, bl, br, ol, orr;
  explicit Io(std::size_t n, float out_fill = 0.0f)
      : mic(n, 0.0f), bl(n, 0.0f), br(n, 0.0f), ol(n, out_fill), orr(n, out_fill) {}
  TelemetrySnapshot run(KorvexMasterProcessor& p) { return p.process_block(mic, bl, br, ol, orr); }
};

void fill_tone(std::vector<float>& x, float amp, float hz, std::size_t start) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = amp * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(start + i) / 48000.0f);
  }
}

TEST(MasterProcessor, SilenceStaysSilentAndIndicesRestTowardTheirValues) {
  KorvexMasterProcessor p{DspParams{}};
  Io io(256, 1.0f);
  TelemetrySnapshot t = io.run(p);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(io.ol[i], 0.0f);
    ASSERT_EQ(io.orr[i], 0.0f);
  }
  EXPECT_EQ(t.vocal_rms_db, -100.0f);
  EXPECT_EQ(t.master_peak_db, -100.0f);
  EXPECT_FLOAT_EQ(t.latency_ms, 256.0f / 48.0f);
  // One silent block moves each smoothed value 8 % toward its rest.
  EXPECT_EQ(t.crackle_index_pct, std::round((0.92f * 0.2f + 0.012f) * 10.0f) / 10.0f);
  EXPECT_EQ(t.warmth_blend_pct, std::round((0.92f * 95.0f + 7.64f) * 10.0f) / 10.0f);
  EXPECT_EQ(t.signal_purity_db, std::round((0.92f * 52.0f + 4.32f) * 10.0f) / 10.0f);
  for (int b = 0; b < 200; ++b) t = io.run(p);
  EXPECT_EQ(t.crackle_index_pct, 0.2f);  // 0.15 rounds to one decimal
  EXPECT_EQ(t.warmth_blend_pct, 95.5f);
  EXPECT_EQ(t.signal_purity_db, 54.0f);
  EXPECT_EQ(t.detected_key_name, "Dm");
  EXPECT_EQ(t.detected_bpm, 70.0f);
  EXPECT_FALSE(t.gate_open);
}

// The voice and beat run over the block before the bus and the stage, each
// sample handing over its context. Blocks of one sample interleave the two
// completely, so any sample-to-sample mix-up shows as a difference. The
// voice chain and the key follower are off: they read the detected pitch
// once per block by design, and with the chain off the gate's presence
// holds still, so the gate is off too. The conditioned voice's envelope
// still drives the room, the ducking and the bus leveller sample by sample.
TEST(MasterProcessor, BlockSizeDoesNotChangeTheOutput) {
  DspParams params;
  params.send_key_to_autotune = false;
  params.vocal_chain_active = false;
  params.gate_enabled = false;
  params.denoise_enabled = false;
  KorvexMasterProcessor whole{params}, single{params};
  const std::size_t n = 128 * 40;
  Io a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 48000.0f;
    // A sung phrase that starts and stops over a beat with a kick.
    const float voice = (i > 1200 && i < 3600) ? 0.3f * std::sin(6.2831853f * 220.0f * t) : 0.0f;
    const float kick = (i % 2400 < 300) ? 0.6f * std::sin(6.2831853f * 55.0f * t) : 0.0f;
    a.mic[i] = b.mic[i] = voice;
    a.bl[i] = b.bl[i] = kick + 0.1f * std::sin(6.2831853f * 330.0f * t);
    a.br[i] = b.br[i] = kick - 0.1f * std::sin(6.2831853f * 440.0f * t);
  }
  std::vector<float> vocal_whole, vocal_single, program_whole, program_single;
  for (std::size_t at = 0; at < n; at += 128) {
    whole.process_block(std::span(a.mic).subspan(at, 128), std::span(a.bl).subspan(at, 128),
                        std::span(a.br).subspan(at, 128), std::span(a.ol).subspan(at, 128),
                        std::span(a.orr).subspan(at, 128));
    vocal_whole.insert(vocal_whole.end(), whole.vocal_bus_left.begin(),
                       whole.vocal_bus_left.begin() + 128);
    program_whole.insert(program_whole.end(), whole.beat_program_left.begin(),
                         whole.beat_program_left.begin() + 128);
    program_whole.insert(program_whole.end(), whole.beat_program_right.begin(),
                         whole.beat_program_right.begin() + 128);
  }
  for (std::size_t at = 0; at < n; ++at) {
    single.process_block(std::span(b.mic).subspan(at, 1), std::span(b.bl).subspan(at, 1),
                         std::span(b.br).subspan(at, 1), std::span(b.ol).subspan(at, 1),
                         std::span(b.orr).subspan(at, 1));
    vocal_single.push_back(single.vocal_bus_left[0]);
    program_single.push_back(single.beat_program_left[0]);
    program_single.push_back(single.beat_program_right[0]);
  }
  // Both hold left then right: per block for one, per sample for the other.
  std::vector<float> program_single_by_block;
  for (std::size_t at = 0; at < n; at += 128) {
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = at; i < at + 128; ++i) program_single_by_block.push_back(program_single[2 * i + c]);
    }
  }
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_FLOAT_EQ(a.ol[i], b.ol[i]) << i;
    ASSERT_FLOAT_EQ(a.orr[i], b.orr[i]) << i;
    ASSERT_FLOAT_EQ(vocal_whole[i], vocal_single[i]) << i;
    ASSERT_FLOAT_EQ(program_whole[2 * i], program_single_by_block[2 * i]) << i;
    ASSERT_FLOAT_EQ(program_whole[2 * i + 1], program_single_by_block[2 * i + 1]) << i;
    peak = std::max(peak, std::fabs(a.ol[i]));
  }
  EXPECT_GT(peak, 0.05f);  // the comparison saw real signal
}

TEST(MasterProcessor, CountFollowsTheShortestSlice) {
  KorvexMasterProcessor p{DspParams{}};
  std::vector<float> mic(100, 0.1f), bl(80, 0.1f), br(200, 0.1f), ol(120, 9.0f), orr(120, 9.0f);
  const TelemetrySnapshot t = p.process_block(mic, bl, br, ol, orr);
  EXPECT_FLOAT_EQ(t.latency_ms, 80.0f / 48.0f);
  for (std::size_t i = 80; i < 120; ++i) {
    ASSERT_EQ(ol[i], 9.0f);
    ASSERT_EQ(orr[i], 9.0f);
  }
  EXPECT_NE(ol[79], 9.0f);
  // An empty block still reports, with the floor levels and no latency.
  const TelemetrySnapshot e = p.process_block({}, {}, {}, {}, {});
  EXPECT_EQ(e.latency_ms, 0.0f);
  EXPECT_EQ(e.vocal_rms_db, -100.0f);
  EXPECT_EQ(e.active_beatgate_step, 0u);
}

TEST(MasterProcessor, BusBuffersGrowToTheBlockOnly) {
  KorvexMasterProcessor p{DspParams{}};
  EXPECT_EQ(p.vocal_bus_left.size(), 2048u);
  Io big(3000);
  big.run(p);
  for (const auto* v : {&p.vocal_bus_left, &p.vocal_bus_right, &p.beat_bus_left, &p.beat_bus_right,
                        &p.beat_program_left, &p.beat_program_right}) {
    EXPECT_EQ(v->size(), 3000u);
  }
  Io small(64);
  small.run(p);
  EXPECT_EQ(p.vocal_bus_left.size(), 3000u);
  // A buffer its owner shrank grows back on its own; the others keep theirs.
  p.beat_program_right.clear();
  small.run(p);
  EXPECT_EQ(p.beat_program_right.size(), 64u);
  EXPECT_EQ(p.vocal_bus_left.size(), 3000u);
}

TEST(MasterProcessor, ReportedKeyAddsTheBeatShift) {
  struct Case {
    std::uint64_t root;
    std::int32_t shift;
    bool minor;
    const char* name;
  } cases[] = {
      {11, 3, true, "Dm"}, {0, -1, false, "B"}, {2, 0, true, "Dm"}, {9, -12, false, "A"},
      {1, 12, true, "C#m"}, {7, -7, false, "C"}, {5, 1, false, "F#"},
  };
  for (const Case& c : cases) {
    DspParams params;
    params.root_key = c.root;
    params.beat_semitone_shift = c.shift;
    params.scale_is_minor = c.minor;
    params.send_key_to_autotune = false;
    KorvexMasterProcessor p{params};
    Io io(64);
    EXPECT_EQ(io.run(p).detected_key_name, c.name) << c.root << " " << c.shift;
    EXPECT_EQ(p.tracker.reported_minor, c.minor);
  }
}

TEST(MasterProcessor, TempoIsReportedWithinItsBounds) {
  for (float bpm : {10.0f, 40.0f, 96.0f, 250.0f}) {
    DspParams params;
    params.bpm = bpm;
    KorvexMasterProcessor p{params};
    Io io(64);
    EXPECT_EQ(io.run(p).detected_bpm, std::clamp(bpm, 40.0f, 200.0f));
  }
}

// A voiced tone opens the gate; a steady background hiss (noise above 5 kHz,
// below the level the detector takes for sibilance) does not.
TEST(MasterProcessor, GateOpensForVoiceNotForHiss) {
  auto run = [](bool voiced) {
    KorvexMasterProcessor p{DspParams{}};
    Io io(480);
    std::uint32_t seed = 12345;
    Biquad hp1 = Biquad::highpass(5000.0f, 0.707f), hp2 = hp1;
    bool open = false;
    for (int b = 0; b < 200; ++b) {
      if (voiced) {
        fill_tone(io.mic, 0.1f, 196.0f, static_cast<std::size_t>(b) * 480);
      } else {
        for (float& v : io.mic) {
          seed = seed * 1664525u + 1013904223u;
          const float white = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
          v = 0.002f * hp2.process(hp1.process(white));
        }
      }
      open = io.run(p).gate_open;
    }
    return std::pair{open, p.input.voice_presence};
  };
  const auto [voice_open, voice_presence] = run(true);
  const auto [hiss_open, hiss_presence] = run(false);
  EXPECT_TRUE(voice_open);
  EXPECT_FALSE(hiss_open);
  EXPECT_GT(voice_presence, 0.8f);
  // The hiss sinks to the noise floor gain 0.12·0.2·(1 − a), a = 0.85·0.35.
  EXPECT_NEAR(hiss_presence, 0.12f * 0.2f * (1.0f - 0.85f * 0.35f), 1e-4f);
}

TEST(MasterProcessor, ChainOffPassesTheTrimmedVoiceAndFreezesThePresence) {
  DspParams params;
  params.vocal_chain_active = false;
  params.reverb_enabled = false;
  params.vocal_gain = 0.5f;
  params.beat_volume = 0.0f;
  params.tc_l2_thresh_db = 0.0f;  // no master push
  params.tc_vitamin_enabled = false;
  KorvexMasterProcessor p{params};
  Io io(256);
  fill_tone(io.mic, 0.2f, 440.0f, 0);
  io.run(p);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(p.vocal_bus_left[i], 0.5f * io.mic[i]) << i;  // no low cut either
    ASSERT_EQ(p.vocal_bus_right[i], p.vocal_bus_left[i]);
  }
  EXPECT_EQ(p.input.voice_presence, 0.0f);
}

TEST(MasterProcessor, MicCorrectionIsDesignedAtConstructionAndLimitedPerBlock) {
  DspParams params;
  params.mic_corr_eq_db = {0, 0, 6.0f, 0, 0, 0};
  params.mic_calibration_active = false;
  KorvexMasterProcessor p{params};
  EXPECT_EQ(p.input.mic_eq_gain_db[2], 6.0f);  // as stored, before any block
  Io io(16);
  io.run(p);
  EXPECT_EQ(p.input.mic_eq_gain_db[2], 0.0f);  // calibration off, profile 0
  p.params.mic_calibration_active = true;
  io.run(p);
  EXPECT_EQ(p.input.mic_eq_gain_db[2], 0.0f);  // held at the band's upper limit
  p.params.hardware_input_profile = 1;
  p.params.mic_calibration_active = false;
  io.run(p);
  EXPECT_FLOAT_EQ(p.input.mic_eq_gain_db[0], 1.2f);
  EXPECT_FLOAT_EQ(p.input.mic_eq_gain_db[3], -1.6f);
  EXPECT_EQ(p.input.trim(), 1.0f);
}

TEST(MasterProcessor, LowCutCornerFollowsItsModes) {
  struct Case {
    float freq;
    bool pk;
    std::uint8_t chain;
    std::uint8_t profile;
    float corner;
  } cases[] = {
      {300.0f, false, 1, 0, 120.0f}, {20.0f, false, 1, 0, 45.0f},  {76.0f, false, 1, 0, 76.0f},
      {76.0f, false, 1, 1, 115.0f},  {200.0f, true, 1, 0, 120.0f}, {76.0f, true, 2, 0, 118.0f},
      {200.0f, true, 2, 1, 132.0f},
  };
  for (const Case& c : cases) {
    DspParams params;
    params.lowcut_freq_hz = c.freq;
    params.pk_mode_ducking = c.pk;
    params.audio_chain_mode = c.chain;
    params.hardware_input_profile = c.profile;
    KorvexMasterProcessor p{params};
    Io io(16);
    io.run(p);
    EXPECT_EQ(p.input.low_cut_freq(), c.corner) << c.freq << " pk " << c.pk << " chain " << int(c.chain);
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// Values the record accepts but no control sends. They must neither break
// the output while set nor leave non-finite state behind once restored.
TEST(MasterProcessor, ExtremeRecordValuesKeepTheOutputFiniteAndRecover) {
  struct Case {
    const char* what;
    void (*set)(DspParams&);
  };
  const Case cases[] = {
      {"beat volume near the float limit", [](DspParams& p) { p.beat_volume = 3e38f; }},
      {"negative beat volume near the limit", [](DspParams& p) { p.beat_volume = -3e38f; }},
      {"makeup of 10000 dB", [](DspParams& p) { p.comp_makeup_db = 1e4f; }},
      {"largest semitone shift", [](DspParams& p) { p.beat_semitone_shift = 2147483647; }},
      {"most negative semitone shift", [](DspParams& p) { p.beat_semitone_shift = -2147483647 - 1; }},
      {"fine tuning of -1e30 cents", [](DspParams& p) { p.beat_fine_cents = -1e30f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorvexMasterProcessor proc{DspParams{}};
    c.set(proc.params);
    Io io(512);
    const auto check_blocks = [&](int blocks, std::size_t& start) {
      for (int b = 0; b < blocks; ++b, start += 512) {
        fill_tone(io.mic, 0.3f, 220.0f, start);
        fill_tone(io.bl, 0.4f, 110.0f, start);
        fill_tone(io.br, 0.4f, 165.0f, start);
        io.run(proc);
        for (std::size_t i = 0; i < 512; ++i) {
          ASSERT_TRUE(std::isfinite(io.ol[i]) && std::isfinite(io.orr[i])) << "block " << b;
          ASSERT_LE(std::fabs(io.ol[i]), 1.0f);
          ASSERT_LE(std::fabs(io.orr[i]), 1.0f);
        }
      }
    };
    std::size_t start = 0;
    check_blocks(40, start);
    proc.params = DspParams{};
    check_blocks(40, start);
    EXPECT_GT(std::fabs(io.ol[100]) + std::fabs(io.ol[300]), 0.0f);
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A full-scale voice over a beat, as the studio sees it when someone sings.
void fill_singing(Io& io, std::size_t start) {
  fill_tone(io.mic, 0.9f, 220.0f, start);
  fill_tone(io.bl, 0.4f, 110.0f, start);
  fill_tone(io.br, 0.4f, 165.0f, start);
}

constexpr std::size_t kBlock = 128;
constexpr std::size_t kHundredMs = 4800;

// Runs clean singing for `seconds` and checks every output sample from
// 100 ms on: finite and within the soft clip's bound. Returns the last
// second's peak, so a caller can tell the sound came back.
float run_clean_and_check(KorvexMasterProcessor& proc, Io& io, std::size_t& start, float seconds) {
  float peak = 0.0f;
  const std::size_t total = static_cast<std::size_t>(seconds * 48000.0f);
  for (std::size_t done = 0; done < total; done += kBlock, start += kBlock) {
    fill_singing(io, start);
    io.run(proc);
    for (std::size_t i = 0; i < kBlock; ++i) {
      for (const float* out : {io.ol.data(), io.orr.data(), proc.vocal_bus_left.data(),
                               proc.vocal_bus_right.data(), proc.beat_bus_left.data(),
                               proc.beat_bus_right.data()}) {
        const float v = out[i];
        if (done + i >= kHundredMs) {
          EXPECT_TRUE(std::isfinite(v)) << "sample " << done + i << " after clean input";
          if (!std::isfinite(v)) return peak;
        }
      }
      if (done + i >= kHundredMs) {
        EXPECT_LE(std::fabs(io.ol[i]), 1.0f);
        EXPECT_LE(std::fabs(io.orr[i]), 1.0f);
        if (done + i + 48000 >= total) peak = std::max(peak, std::fabs(io.ol[i]));
      }
    }
  }
  return peak;
}

float clean_reference_peak() {
  KorvexMasterProcessor proc{DspParams{}};
  Io io(kBlock);
  std::size_t start = 0;
  return run_clean_and_check(proc, io, start, 3.0f);
}

// One bad sample in one block of the microphone or the beat, then clean
// input: the chain must heal by itself, and the sound come back.
TEST(MasterProcessor, NonFiniteOrHugeInputSamplesDoNotSilenceTheChain) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float value;
    bool alternating;  // a whole block of ±value instead of one sample
  };
  const Case cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), false},
      {"+Inf", inf, false},
      {"-Inf", -inf, false},
      {"alternating ±3.4e38", 3.4e38f, true},
  };
  const float reference = clean_reference_peak();
  ASSERT_GT(reference, 0.05f);
  for (const bool on_beat : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on_beat ? " on the beat" : " on the mic"));
      KorvexMasterProcessor proc{DspParams{}};
      Io io(kBlock);
      std::size_t start = 0;
      run_clean_and_check(proc, io, start, 2.0f);
      fill_singing(io, start);
      std::vector<float>& target = on_beat ? io.bl : io.mic;
      if (c.alternating) {
        for (std::size_t i = 0; i < kBlock; ++i) target[i] = (i % 2 ? -c.value : c.value);
      } else {
        target[37] = c.value;
      }
      io.run(proc);
      start += kBlock;
      // A non-finite sample is silence at the entry; a huge one overflows
      // inside and the chain clears itself, which the counter records.
      EXPECT_EQ(proc.chain_recoveries, c.alternating ? 1u : 0u);
      const float peak = run_clean_and_check(proc, io, start, 3.0f);
      EXPECT_EQ(proc.chain_recoveries, c.alternating ? 1u : 0u);
      EXPECT_GT(peak, 0.5f * reference);
    }
  }
}

// Record values no control sends but the record accepts. Once the defaults
// are back, the output must be finite and bounded within 100 ms and the
// sound must return.
TEST(MasterProcessor, HugeRecordValuesLeaveNothingBehindOnceRestored) {
  struct Case {
    const char* what;
    void (*set)(DspParams&);
  };
  const Case cases[] = {
      {"vocal gain 3.4e38", [](DspParams& p) { p.vocal_gain = 3.4e38f; }},
      {"vocal gain 1e38 with +12 dB trim",
       [](DspParams& p) {
         p.vocal_gain = 1e38f;
         p.mic_input_trim_db = 12.0f;
       }},
      {"makeup of 1e6 dB", [](DspParams& p) { p.comp_makeup_db = 1e6f; }},
      {"trim of 1e6 dB", [](DspParams& p) { p.mic_input_trim_db = 1e6f; }},
      {"reverb volume 3e38", [](DspParams& p) { p.reverb_volume = 3e38f; }},
      {"air gain 1e6 dB", [](DspParams& p) { p.air_gain_db = 1e6f; }},
      {"eq bands 1e6 dB",
       [](DspParams& p) {
         p.eq_low_db = 1e6f;
         p.eq_mid_db = 1e6f;
         p.eq_high_db = 1e6f;
       }},
      {"harmony gains 3e38",
       [](DspParams& p) {
         p.chong_be_harmony = true;
         p.harmony_gains = {3e38f, 3e38f, 3e38f, 3e38f};
       }},
      {"harmony shift of two billion semitones",
       [](DspParams& p) {
         p.chong_be_harmony = true;
         p.harmony_semitones = {2147483647, -2147483647, 2147483647, -2147483647};
       }},
      {"delay feedback 1e30",
       [](DspParams& p) {
         p.delay_enabled = true;
         p.delay_mix = 1.0f;
         p.delay_feedback = 1e30f;
       }},
      {"modulation feedback 1e30 %",
       [](DspParams& p) {
         p.doubler_mix = 1.0f;
         p.mod_feedback_pct = 1e30f;
       }},
      {"mic correction EQ 1e6 dB", [](DspParams& p) { p.mic_corr_eq_db = {1e6f, 1e6f, 1e6f, 1e6f, 1e6f, 1e6f}; }},
      {"formant shift 1e30", [](DspParams& p) { p.formant_shift_st = 1e30f; }},
      {"stereo width 3e38 %", [](DspParams& p) { p.stereo_width_pct = 3e38f; }},
      {"limiter ceiling 1e6 dB", [](DspParams& p) { p.master_limiter_ceiling_db = 1e6f; }},
      {"air compensation 1e6 dB", [](DspParams& p) { p.air_max_comp_db = 1e6f; }},
  };
  const float reference = clean_reference_peak();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KorvexMasterProcessor proc{DspParams{}};
    c.set(proc.params);
    Io io(kBlock);
    std::size_t start = 0;
    for (int b = 0; b < 40; ++b, start += kBlock) {
      fill_singing(io, start);
      io.run(proc);
      for (std::size_t i = 0; i < kBlock; ++i) {
        ASSERT_TRUE(std::isfinite(io.ol[i]) && std::isfinite(io.orr[i])) << "block " << b;
      }
    }
    // Each value is bounded where it is used, so nothing overflowed while it
    // was set and the chain never had to be cleared.
    EXPECT_EQ(proc.chain_recoveries, 0u);
    proc.params = DspParams{};
    const float peak = run_clean_and_check(proc, io, start, 3.0f);
    EXPECT_GT(peak, 0.5f * reference);
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A unit under test: runs n samples of the test signal from sample `start`
// and appends what comes out; reset() is the unit's own.
class ResetProbe {
 public:
  virtual ~ResetProbe() = default;
  virtual void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) = 0;
  virtual void reset() = 0;
};

// A sung vowel with a vibrato and a little breath, and a beat under it.
float voice_at(std::size_t i, float level) {
  const float t = static_cast<float>(i) / 48000.0f;
  const float f0 = 196.0f * (1.0f + 0.012f * std::sin(6.2831853f * 5.5f * t));
  const float breath = 0.05f * std::sin(12345.678f * static_cast<float>(i % 977));
  return level * (0.6f * std::sin(6.2831853f * f0 * t) + 0.25f * std::sin(2.0f * 6.2831853f * f0 * t) +
                  breath);
}
float beat_at(std::size_t i, float level, float hz) {
  const float t = static_cast<float>(i) / 48000.0f;
  const float kick = (i % 12000 < 1500) ? 0.7f * std::sin(6.2831853f * 55.0f * t) : 0.0f;
  return level * (kick + 0.2f * std::sin(6.2831853f * hz * t));
}

// Every effect a unit has, switched on, so every state word gets moving.
DspParams busy_params() {
  DspParams p;
  p.chong_be_harmony = true;
  p.doubler_mix = 0.6f;
  p.delay_enabled = true;
  p.delay_mix = 0.4f;
  p.tc_delay_level = 0.5f;
  p.reverb_enabled = true;
  p.beat_semitone_shift = 2;
  return p;
}

class ShifterProbe : public ResetProbe {
  GranularPitchShifter s{1024};
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      out.push_back(s.process_pitch_sync(voice_at(i, level), 1.26f, 196.0f));
    }
  }
  void reset() override { s.reset(); }
};

class DetectorProbe : public ResetProbe {
  PitchDetector d;
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      d.push(voice_at(i, level));
      if (i % 64 == 63) out.push_back(d.detect());
    }
  }
  void reset() override { d.reset(); }
};

class CorrectorProbe : public ResetProbe {
  PitchCorrector c;
  DspParams p = busy_params();
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      const auto [l, r] = c.process_sample(p, voice_at(i, level));
      const auto [cl, cr] = c.process_modulator_chorus(p, l, r);
      out.insert(out.end(), {cl, cr, c.detected_hz, c.target_hz});
    }
  }
  void reset() override { c.reset(); }
};

class BeatProbe : public ResetProbe {
  BeatPath b;
  DspParams p = busy_params();
  StageContext ctx;
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) b.prepare_block(p, ctx);
      ctx.input_env = ctx.voice_presence = std::fabs(voice_at(i, level));
      const BeatSample s = b.process(p, beat_at(i, level, 110.0f), beat_at(i, level, 165.0f), ctx);
      out.insert(out.end(), {s.left, s.right, s.program_left, s.program_right, ctx.beat_level});
    }
  }
  void reset() override {
    b.reset();
    ctx = StageContext{};
  }
};

class StageProbe : public ResetProbe {
  SpatialProcessor s;
  DspParams p = busy_params();
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) s.update_filters(p);
      const float v = voice_at(i, level);
      const auto [l, r] = s.process_with_stage_cohesion(p, v, 0.9f * v, beat_at(i, level, 110.0f),
                                                        beat_at(i, level, 165.0f), std::fabs(v), 0.3f);
      out.insert(out.end(), {l, r, s.wet_gain});
    }
  }
  void reset() override { s.reset(); }
};

// The bus hands the voice through a stage of its own; both are cleared, as
// the processor clears them together.
class BusProbe : public ResetProbe {
  MasterBus b;
  SpatialProcessor stage;
  DspParams p = busy_params();
  StageContext ctx;
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) {
        stage.update_filters(p);
        b.prepare_block(p, ctx);
      }
      const float v = voice_at(i, level);
      ctx.input_env = ctx.voice_presence = std::fabs(v);
      ctx.beat_level_for_stage = 0.3f;
      BeatSample beat;
      beat.left = beat.program_left = beat_at(i, level, 110.0f);
      beat.right = beat.program_right = beat_at(i, level, 165.0f);
      const BusSample s = b.process(p, stage, v, 0.9f * v, beat, ctx);
      out.insert(out.end(), {s.vocal_left, s.vocal_right, s.beat_left, s.beat_right, s.out_left,
                             s.out_right, s.program_left, s.program_right});
    }
  }
  void reset() override {
    b.reset();
    stage.reset();
  }
};

// The flanger and the radio of the voice.
class EffectsProbe : public ResetProbe {
  VoiceEffects e;
  DspParams p = [] {
    DspParams q = busy_params();
    q.tc_remix_flanger = true;
    q.tc_lofi_radio = true;
    return q;
  }();
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) e.prepare_block(p);
      out.push_back(e.process(voice_at(i, level)));
    }
  }
  void reset() override { e.reset(); }
};

// The head of the voice chain, with its low cut and mic correction on.
class InputProbe : public ResetProbe {
  DspParams p = [] {
    DspParams q = busy_params();
    q.mic_calibration_active = true;
    q.mic_input_trim_db = 3.0f;
    q.mic_corr_eq_db = {2.0f, -3.0f, 1.5f, 4.0f, -2.0f, 3.0f};
    q.lowcut_enabled = true;
    return q;
  }();
  InputConditioner in{p};
  StageContext ctx;
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) in.prepare_block(p, ctx);
      // Long silence between phrases, for the followers to fall to the
      // noise floor and move it.
      const float quiet = (i % 48000 < 12000) ? 1.0f : 0.0f;
      const float x = in.condition(p, quiet * voice_at(i, level), 0.0f, ctx);
      const float y = in.gate(p, x, ctx);
      out.insert(out.end(), {x, y, in.noise_floor, in.voice_presence, in.input_env});
    }
  }
  void reset() override {
    in.reset();
    ctx = StageContext{};
  }
};

// The voice's dynamics, tone and effects stages, fed by their own autotune.
class VoiceStagesProbe : public ResetProbe {
  VoiceStages v;
  PitchCorrector lead;
  StageContext ctx;
  DspParams p = [] {
    DspParams q = busy_params();
    q.tc_remix_flanger = true;
    return q;
  }();
 public:
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t i = start; i < start + n; ++i) {
      if (i % 128 == 0) {
        v.prepare_block(p, lead, ctx);
        v.reset_block_maxima();
      }
      const float x = voice_at(i, level);
      ctx.input_env = ctx.voice_presence = std::fabs(x);
      const float a = lead.process_lead_autotune(p, x);
      float l = v.process_effects(p, v.process_dynamics(p, a, lead, ctx));
      float r = 0.9f * l;
      v.harmony_limiter(p, l, r, ctx);
      v.step_gate_and_routing(p, l, r, i, lead);
      out.insert(out.end(), {l, r, v.comp_reduction_max_db, v.deesser_reduction_max_db});
    }
  }
  void reset() override {
    v.reset();
    lead.reset();
    ctx = StageContext{};
  }
};

// The whole processor, prepared for shorter blocks than it is given.
class MasterProbe : public ResetProbe {
  KorvexMasterProcessor m{[] {
    DspParams q = busy_params();
    q.tc_remix_flanger = true;
    q.send_key_to_autotune = false;  // the record stays as it was set
    return q;
  }()};
  Io io{200};
 public:
  MasterProbe() { m.prepare(96); }
  void run(std::size_t start, std::size_t n, float level, std::vector<float>& out) override {
    for (std::size_t at = start; at < start + n; at += io.mic.size()) {
      for (std::size_t i = 0; i < io.mic.size(); ++i) {
        io.mic[i] = voice_at(at + i, level);
        io.bl[i] = beat_at(at + i, level, 110.0f);
        io.br[i] = beat_at(at + i, level, 165.0f);
      }
      const TelemetrySnapshot t = io.run(m);
      out.insert(out.end(), io.ol.begin(), io.ol.end());
      out.insert(out.end(), io.orr.begin(), io.orr.end());
      out.insert(out.end(), {t.vocal_rms_db, t.master_peak_db, t.crackle_index_pct});
    }
  }
  void reset() override { m.reset(); }
};

// A unit that has sung loudly and is then reset produces, for the same
// input, exactly what a freshly built one produces.
TEST(StageReset, ResetUnitSoundsExactlyLikeAFreshOne) {
  struct Case {
    const char* what;
    std::unique_ptr<ResetProbe> (*make)();
  };
  const Case cases[] = {
      {"GranularPitchShifter", [] { return std::unique_ptr<ResetProbe>(new ShifterProbe); }},
      {"PitchDetector", [] { return std::unique_ptr<ResetProbe>(new DetectorProbe); }},
      {"PitchCorrector", [] { return std::unique_ptr<ResetProbe>(new CorrectorProbe); }},
      {"BeatPath", [] { return std::unique_ptr<ResetProbe>(new BeatProbe); }},
      {"SpatialProcessor", [] { return std::unique_ptr<ResetProbe>(new StageProbe); }},
      {"MasterBus", [] { return std::unique_ptr<ResetProbe>(new BusProbe); }},
      {"VoiceEffects", [] { return std::unique_ptr<ResetProbe>(new EffectsProbe); }},
      {"KorvexMasterProcessor", [] { return std::unique_ptr<ResetProbe>(new MasterProbe); }},
      {"InputConditioner", [] { return std::unique_ptr<ResetProbe>(new InputProbe); }},
      {"VoiceStages", [] { return std::unique_ptr<ResetProbe>(new VoiceStagesProbe); }},
  };
  // Long enough for every line to wrap (the echo's is two seconds) and for
  // the positions to stand anywhere but at the start.
  constexpr std::size_t kUsed = 2 * 48000 + 4321;
  constexpr std::size_t kHeard = 48000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<ResetProbe> fresh = c.make();
    const std::unique_ptr<ResetProbe> used = c.make();
    std::vector<float> scrap, expected, got;
    used->run(7, kUsed, 1.4f, scrap);
    used->reset();
    fresh->run(0, kHeard, 0.8f, expected);
    used->run(0, kHeard, 0.8f, got);
    ASSERT_EQ(got.size(), expected.size());
    // Something must be heard, or equality proves nothing.
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return v != 0.0f; }));
    std::size_t first_difference = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::memcmp(&got[i], &expected[i], sizeof(float)) != 0) {
        first_difference = i;
        break;
      }
    }
    EXPECT_EQ(first_difference, got.size())
        << "reset gives " << got[std::min(first_difference, got.size() - 1)] << ", fresh gives "
        << expected[std::min(first_difference, got.size() - 1)];
  }
}

}  // namespace
}  // namespace korvex
