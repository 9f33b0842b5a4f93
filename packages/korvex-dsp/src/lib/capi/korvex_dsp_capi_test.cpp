/*
 * Tests the C interface against the processor behind the handle: null and oversized inputs are
 * refused without side effects, telemetry and bus copies match what the processor holds, and a
 * JSON update replaces the whole parameter record. Dsp wraps a handle's lifetime and exposes the
 * processor for inspection; Buffers gives each test a fixed mic and beat signal. sing_and_check
 * feeds a steady tone through many blocks and checks that output stays finite and under the
 * limiter ceiling, which the recovery tests use before and after a bad block or record. The rest
 * check version text, sized telemetry writes, prepared block splitting and reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korvex_dsp.h"
#include "master/master_processor.hpp"

namespace korvex {
namespace {

struct Dsp {
  KorvexDsp* h = korvex_dsp_create();
  ~Dsp() { korvex_dsp_destroy(h); }
  // Valid because the handle is the processor pointer itself; tests use this to read state the C
  // interface does not expose.
  KorvexMasterProcessor& p() { return *reinterpret_cast<KorvexMasterProcessor*>(h); }
  int update(const std::string& s) {
    return korvex_dsp_update_json(h, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
};

struct Buffers {
  std::vector<float> mic, bl, br, ol, orr;
  // The outputs start at 9.0, a value the processor is not expected to produce, so a test can tell
  // whether a refused call wrote anything.
  explicit Buffers(std::size_t n) : mic(n), bl(n), br(n), ol(n, 9.0f), orr(n, 9.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      mic[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
      bl[i] = 0.1f * std::sin(0.011f * static_cast<float>(i));
      // Both beat channels carry the same signal.
      br[i] = bl[i];
    }
  }
};

TEST(DspCInterface, NullArgumentsAreRefusedAndTouchNothing) {
  Dsp d;
  Buffers b(64);
  korvex_dsp_destroy(nullptr);
  // A single null among the sample pointers, here beat right, is enough to refuse the call.
  EXPECT_EQ(korvex_dsp_process_block(d.h, b.mic.data(), b.bl.data(), nullptr, b.ol.data(), b.orr.data(), 64, nullptr), -1);
  EXPECT_EQ(korvex_dsp_process_block(nullptr, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(), 64, nullptr), -1);
  // None of the refused calls touched the output.
  EXPECT_EQ(b.ol[0], 9.0f);
  // A null mic is refused even though the null bus copies would be allowed.
  EXPECT_EQ(korvex_dsp_process_block_ex(d.h, nullptr, b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(),
                                        nullptr, nullptr, nullptr, nullptr, 64, nullptr), -1);
  EXPECT_EQ(korvex_dsp_update_json(nullptr, reinterpret_cast<const uint8_t*>("{}"), 2), -1);
  EXPECT_EQ(korvex_dsp_update_json(d.h, nullptr, 2), -1);
  // The same buffers with all pointers set are processed, which proves the refusals were caused
  // only by the nulls.
  EXPECT_EQ(korvex_dsp_process_block(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(), 64, nullptr), 0);
  EXPECT_NE(b.ol[0], 9.0f);
}

TEST(DspCInterface, TelemetryIsFilledFromTheBlockAndTheKeyState) {
  Dsp d;
  ASSERT_EQ(d.update(R"({"root_key":11,"beat_semitone_shift":3,"scale_is_minor":false,"send_key_to_autotune":false,"bpm":250})"), 0);
  Buffers b(480);
  korvex_dsp_telemetry t;
  // The fill pattern shows any field the call left unwritten.
  std::memset(&t, 0xAB, sizeof t);
  ASSERT_EQ(korvex_dsp_process_block(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(), 480, &t), 0);
  EXPECT_EQ(t.key_index, 2u);  // (11 + 3) mod 12
  EXPECT_EQ(t.key_is_minor, 0u);
  // The record asks for 250 BPM and the test requires 200 to be reported.
  EXPECT_EQ(t.detected_bpm, 200.0f);
  // 480 frames at 48 kHz is 10 ms, so latency follows the block length.
  EXPECT_EQ(t.latency_ms, 10.0f);
  EXPECT_GT(t.vocal_rms_db, -30.0f);
  EXPECT_TRUE(t.gate_open == 0u || t.gate_open == 1u);
}

TEST(DspCInterface, ExtendedCallCopiesTheBusesAndGrowsWithTheBlock) {
  Dsp d;
  Buffers b(3000);
  std::vector<float> vl(3000, 5.0f), vr(3000, 5.0f), bl(3000, 5.0f), br(3000, 5.0f);
  ASSERT_EQ(korvex_dsp_process_block_ex(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(),
                                        vl.data(), vr.data(), bl.data(), br.data(), 3000, nullptr), 0);
  // The processor was not prepared, so its bus buffers grew to the 3000-frame block.
  EXPECT_EQ(d.p().vocal_bus_left.size(), 3000u);
  for (std::size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(vl[i], d.p().vocal_bus_left[i]);
    ASSERT_EQ(br[i], d.p().beat_bus_right[i]);
  }
  // With no extra buffers it is the plain call.
  EXPECT_EQ(korvex_dsp_process_block_ex(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(),
                                        nullptr, nullptr, nullptr, nullptr, 3000, nullptr), 0);
}

TEST(DspCInterface, UpdateReplacesTheWholeRecord) {
  Dsp d;
  ASSERT_EQ(d.update(R"({"vocal_gain":2.0})"), 0);
  // White space before and after the object is accepted.
  ASSERT_EQ(d.update(" {\"bpm\":120} \n"), 0);
  DspParams expected;
  expected.bpm = 120.0f;
  // vocal_gain from the first update did not survive the second.
  EXPECT_EQ(d.p().params, expected);  // vocal_gain back at its default
  ASSERT_EQ(d.update("{}"), 0);
  EXPECT_EQ(d.p().params, DspParams{});

  d.update(R"({"bpm":99})");
  // Wrong value type, a second value after the first, a byte that cannot occur in UTF-8, bytes
  // before the object, empty text, an array holding one 115-digit number, and a duplicate key.
  const std::string refused[] = {
      R"({"bpm":"120"})", "{\"bpm\":1}{}", "{\"dj_fx_mode\":\"\xff\"}", "\xef\xbb\xbf{}", "", "[" + std::string(115, '1') + "]",
      R"({"bpm":1,"bpm":2})",
  };
  for (const std::string& r : refused) {
    EXPECT_EQ(d.update(r), -2) << r;
    // Each refusal leaves the bpm set just before the loop.
    EXPECT_EQ(d.p().params.bpm, 99.0f) << r;
  }

  // The array form in declaration order.
  std::string arr = "[0.5";
  // Builds 115 elements: 0.5 first, 121.0 at index 74, null everywhere else.
  for (int k = 1; k < 115; ++k) arr += k == 74 ? ",121.0" : ",null";
  EXPECT_EQ(d.update(arr + "]"), -2);  // null is refused for every field
  // Default parameters are written to JSON and read back so each field's default can be written
  // into the array form by name.
  const json::Value obj = *json::parse(DspParams{}.to_json());
  std::string full = "[";
  // The names come from the same parameter list that defines the record, so their order matches
  // the array form.
  const char* names[] = {
#define KX_NAME(name, type, ...) #name,
      KORVEX_DSP_PARAMS(KX_NAME)
#undef KX_NAME
  };
  for (int k = 0; k < 115; ++k) {
    if (k) full += ',';
    // Every element keeps its default text except bpm, which becomes 121.
    full += std::string(names[k]) == "bpm" ? std::string("121") : json::to_text(*obj.find(names[k]));
  }
  EXPECT_EQ(d.update(full + "]"), 0);  // the length before the style field
  EXPECT_EQ(d.p().params.bpm, 121.0f);
  // One extra element after the 115 sets the autotune style.
  EXPECT_EQ(d.update(full + ",\"hard\"]"), 0);
  EXPECT_EQ(d.p().params.autotune_style, korvex::AutotuneStyle::Hard);
  // Another element beyond the style is refused.
  EXPECT_EQ(d.update(full + ",\"hard\",1]"), -2);
  EXPECT_EQ(d.update(full + ",\"loud\"]"), -2);
  // The unknown style was refused and the earlier Hard setting stayed.
  EXPECT_EQ(d.p().params.autotune_style, korvex::AutotuneStyle::Hard);
}

TEST(DspCInterface, UpdateTextOverTheLimitIsRefusedUnread) {
  Dsp d;
  d.update(R"({"bpm":99})");
  // A record followed by white space up to the given length, so only the
  // length decides.
  const auto padded = [](std::size_t size) {
    std::string t = R"({"bpm":120})";
    // The record is 11 bytes, so size must be at least 11; the spaces fill the rest.
    t.append(size - t.size(), ' ');
    return t;
  };
  struct Case {
    std::size_t size;
    int result;
    float bpm;
  } const cases[] = {
      {KORVEX_DSP_MAX_JSON_BYTES + 1, -2, 99.0f},
      {KORVEX_DSP_MAX_JSON_BYTES, 0, 120.0f},
  };
  // One byte over the limit is refused and keeps bpm at 99; exactly at the limit is parsed and
  // sets 120.
  for (const Case& c : cases) {
    EXPECT_EQ(d.update(padded(c.size)), c.result) << c.size;
    EXPECT_EQ(d.p().params.bpm, c.bpm) << c.size;
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// Feeds `blocks` blocks of singing over a beat; from 100 ms on every output
// sample must be finite and within the limiter's ceiling (−0.5 dB by
// default). Returns the largest output magnitude seen.
float sing_and_check(Dsp& d, std::size_t& start, int blocks) {
  constexpr std::size_t kBlock = 128;
  // −0.5 dB is a linear ceiling of about 0.944.
  const float ceiling = std::pow(10.0f, -0.5f / 20.0f);
  std::vector<float> mic(kBlock), bl(kBlock), br(kBlock), ol(kBlock), orr(kBlock);
  float peak = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < kBlock; ++i, ++start) {
      // start carries across calls, so the tones run on without a phase jump between calls.
      const float t = static_cast<float>(start) / 48000.0f;
      mic[i] = 0.9f * std::sin(6.2831853f * 220.0f * t);
      bl[i] = 0.4f * std::sin(6.2831853f * 110.0f * t);
      br[i] = 0.4f * std::sin(6.2831853f * 165.0f * t);
    }
    EXPECT_EQ(korvex_dsp_process_block(d.h, mic.data(), bl.data(), br.data(), ol.data(), orr.data(), kBlock,
                                       nullptr),
              0);
    // Blocks that begin before 4800 samples (100 ms) of this call are not checked; with 128-frame
    // blocks the first checked block is block 38, starting at 4864.
    if (static_cast<std::size_t>(b) * kBlock < 4800) continue;
    for (std::size_t i = 0; i < kBlock; ++i) {
      EXPECT_TRUE(std::isfinite(ol[i]) && std::isfinite(orr[i])) << "block " << b;
      EXPECT_LE(std::fabs(ol[i]), ceiling);
      EXPECT_LE(std::fabs(orr[i]), ceiling);
      // Stops at the first failing sample so one fault does not produce a flood of repeated
      // failures.
      if (!std::isfinite(ol[i]) || std::fabs(ol[i]) > ceiling) return peak;
      peak = std::max(peak, std::fabs(ol[i]));
    }
  }
  return peak;
}

TEST(DspCInterface, BadSamplesLeaveNoTraceOnceTheInputIsClean) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float value;
    bool alternating;
  };
  const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN(), false},
                        {"+Inf", inf, false},
                        {"-Inf", -inf, false},
                        {"alternating ±3.4e38", 3.4e38f, true}};
  for (const bool on_beat : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on_beat ? " in the beat" : " in the mic"));
      Dsp d;
      std::size_t start = 0;
      // 200 clean blocks first, so the fault hits a processor that is already running.
      sing_and_check(d, start, 200);
      Buffers b(128);
      std::vector<float>& target = on_beat ? b.bl : b.mic;
      for (std::size_t i = 0; i < 128; ++i) {
        // The single-value cases place one bad sample at index 64; the alternating case fills the
        // whole block with opposite signs.
        if (c.alternating || i == 64) target[i] = (c.alternating && i % 2) ? -c.value : c.value;
      }
      ASSERT_EQ(korvex_dsp_process_block(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(),
                                         b.orr.data(), 128, nullptr),
                0);
      // The test expects one NaN or infinity to cause no recovery, while the alternating huge
      // block causes exactly one.
      EXPECT_EQ(korvex_dsp_chain_recoveries(d.h), c.alternating ? 1u : 0u);
      // After the bad block, 800 clean blocks must stay finite, under the ceiling, and above 0.1,
      // so the output is not left silent.
      EXPECT_GT(sing_and_check(d, start, 800), 0.1f);
    }
  }
}

TEST(DspCInterface, HugeRecordValuesLeaveNoTraceOnceRestored) {
  const char* records[] = {
      R"({"vocal_gain":3.4e38})",
      R"({"vocal_gain":1e38,"mic_input_trim_db":12})",
      R"({"comp_makeup_db":1e6})",
  };
  for (const char* rec : records) {
    SCOPED_TRACE(rec);
    Dsp d;
    std::size_t start = 0;
    ASSERT_EQ(d.update(rec), 0);
    sing_and_check(d, start, 100);
    // Returning to defaults must bring the output back within the ceiling and not silent.
    ASSERT_EQ(d.update("{}"), 0);
    EXPECT_GT(sing_and_check(d, start, 800), 0.1f);
  }
}

TEST(DspCInterface, RecoveriesAreCountedAndNullReadsZero) {
  EXPECT_EQ(korvex_dsp_chain_recoveries(nullptr), 0u);
  Dsp d;
  Buffers b(128);
  for (std::size_t i = 0; i < 128; ++i) b.mic[i] = i % 2 ? -3.4e38f : 3.4e38f;
  EXPECT_EQ(korvex_dsp_chain_recoveries(d.h), 0u);
  // Every such block overflows and is recovered; the telemetry carries the
  // same count as the accessor.
  for (std::uint64_t k = 1; k <= 3; ++k) {
    korvex_dsp_process_block(d.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(), b.orr.data(), 128, nullptr);
    // Each loop pass makes two calls on the same processor, the C call and the direct one, and
    // each adds one recovery; after pass k the C call has seen 2k−1 and the direct call's
    // telemetry reports 2k.
    EXPECT_EQ(korvex_dsp_chain_recoveries(d.h), 2 * k - 1);
    EXPECT_EQ(d.p().process_block(b.mic, b.bl, b.br, b.ol, b.orr).chain_recoveries, 2 * k);
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST(DspCInterface, VersionIsThePkgConfigVersion) {
  std::ifstream pc(KORVEX_DSP_PC_FILE);
  ASSERT_TRUE(pc) << KORVEX_DSP_PC_FILE;
  std::string line, version;
  while (std::getline(pc, line)) {
    // The last Version line wins; 9 is the length of the prefix.
    if (line.rfind("Version: ", 0) == 0) version = line.substr(9);
  }
  EXPECT_EQ(std::string(korvex_dsp_version()), version);
  // MAJOR.MINOR.PATCH
  int major = -1, minor = -1, patch = -1;
  char end = 0;
  // A result of 3 means the trailing %c matched nothing, so nothing follows the patch number.
  EXPECT_EQ(std::sscanf(korvex_dsp_version(), "%d.%d.%d%c", &major, &minor, &patch, &end), 3);
}

// A program built against a shorter telemetry struct passes its own size
// and gets exactly that much written; what lies beyond is left alone.
TEST(DspCInterface, SizedTelemetryFillsOnlyTheCallersPart) {
  // Zero, two partial prefixes, exactly the struct, and more than the struct; the last must still
  // write only sizeof bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{12}, std::size_t{28}, sizeof(korvex_dsp_telemetry),
                                  sizeof(korvex_dsp_telemetry) + 16}) {
    SCOPED_TRACE(size);
    // Two processors fed the same block, so the one writing a full struct gives the reference
    // bytes.
    Dsp whole, part;
    Buffers b(256);
    korvex_dsp_telemetry expected{};
    ASSERT_EQ(korvex_dsp_process_block(whole.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(),
                                       b.orr.data(), 256, &expected),
              KORVEX_DSP_OK);
    // The caller's memory: its struct, then bytes it owns for something else.
    std::vector<unsigned char> memory(sizeof(korvex_dsp_telemetry) + 32, 0xA5);
    ASSERT_EQ(korvex_dsp_process_block_sized(part.h, b.mic.data(), b.bl.data(), b.br.data(), b.ol.data(),
                                             b.orr.data(), 256,
                                             reinterpret_cast<korvex_dsp_telemetry*>(memory.data()), size),
              KORVEX_DSP_OK);
    const std::size_t written = std::min(size, sizeof(korvex_dsp_telemetry));
    EXPECT_EQ(std::memcmp(memory.data(), &expected, written), 0);
    // Every byte past the written prefix, including the 32 trailing bytes, keeps its fill.
    for (std::size_t i = written; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xA5) << i;
  }
  EXPECT_EQ(korvex_dsp_process_block_sized(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0),
            KORVEX_DSP_ERROR_NULL);
}

// Prepared for 128 frames, a 1000-frame block is run in pieces: the output,
// the bus copies and the levels are those of the same frames sent as
// 128-frame blocks.
TEST(DspCInterface, PreparedProcessorRunsALongerBlockInPieces) {
  Dsp whole, pieces;
  ASSERT_EQ(korvex_dsp_prepare(whole.h, 128), KORVEX_DSP_OK);
  ASSERT_EQ(korvex_dsp_prepare(pieces.h, 128), KORVEX_DSP_OK);
  EXPECT_EQ(korvex_dsp_prepare(nullptr, 128), KORVEX_DSP_ERROR_NULL);
  const std::string busy = R"({"tc_remix_flanger":true,"delay_enabled":true,"delay_mix":0.4,"tc_delay_level":0.6})";
  ASSERT_EQ(whole.update(busy), KORVEX_DSP_OK);
  ASSERT_EQ(pieces.update(busy), KORVEX_DSP_OK);
  constexpr std::size_t n = 1000;
  Buffers a(n), b(n);
  std::vector<float> va(n), vb(n), ba(n), bb(n);
  korvex_dsp_telemetry ta{};
  // Only vocal left and beat right are asked for; the other two copies are null.
  ASSERT_EQ(korvex_dsp_process_block_ex(whole.h, a.mic.data(), a.bl.data(), a.br.data(), a.ol.data(),
                                        a.orr.data(), va.data(), nullptr, nullptr, ba.data(), n, &ta),
            KORVEX_DSP_OK);
  // The prepared bus stays at 128 frames although the block is 1000.
  EXPECT_EQ(whole.p().vocal_bus_left.size(), 128u);  // nothing grew
  float peak = 0.0f;
  for (std::size_t at = 0; at < n; at += 128) {
    // 1000 frames give seven pieces of 128 and a last piece of 104.
    const std::size_t m = std::min<std::size_t>(128, n - at);
    ASSERT_EQ(korvex_dsp_process_block_ex(pieces.h, b.mic.data() + at, b.bl.data() + at, b.br.data() + at,
                                          b.ol.data() + at, b.orr.data() + at, vb.data() + at, nullptr,
                                          nullptr, bb.data() + at, m, nullptr),
              KORVEX_DSP_OK);
  }
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(a.ol[i], b.ol[i]) << i;
    ASSERT_EQ(a.orr[i], b.orr[i]) << i;
    ASSERT_EQ(va[i], vb[i]) << i;
    ASSERT_EQ(ba[i], bb[i]) << i;
    peak = std::max({peak, std::fabs(b.ol[i]), std::fabs(b.orr[i])});
  }
  EXPECT_GT(peak, 0.01f);
  // Latency reports the whole 1000-frame call, 1000 / 48 ≈ 20.83 ms, not the size of a piece.
  EXPECT_FLOAT_EQ(ta.latency_ms, 1000.0f / 48.0f);
  // The master peak covers both channels of the whole block, in dB.
  EXPECT_NEAR(ta.master_peak_db, 20.0f * std::log10(peak), 1e-4f);
}

TEST(DspCInterface, ResetSoundsLikeANewProcessor) {
  Dsp used, fresh;
  Buffers loud(4800);
  for (int k = 0; k < 20; ++k) {
    // 20 blocks of 4800 frames (2 s) leave state in the used processor for reset to clear.
    korvex_dsp_process_block(used.h, loud.mic.data(), loud.bl.data(), loud.br.data(), loud.ol.data(),
                             loud.orr.data(), 4800, nullptr);
  }
  EXPECT_EQ(korvex_dsp_reset(nullptr), KORVEX_DSP_ERROR_NULL);
  ASSERT_EQ(korvex_dsp_reset(used.h), KORVEX_DSP_OK);
  Buffers x(4800), y(4800);
  for (Buffers* s : {&x, &y}) {
    // The first 2400 frames (50 ms) of each input are silent, so any leftover tail from before the
    // reset would show there.
    std::fill(s->mic.begin(), s->mic.begin() + 2400, 0.0f);
    std::fill(s->bl.begin(), s->bl.begin() + 2400, 0.0f);
    std::fill(s->br.begin(), s->br.begin() + 2400, 0.0f);
  }
  korvex_dsp_process_block(used.h, x.mic.data(), x.bl.data(), x.br.data(), x.ol.data(), x.orr.data(), 4800,
                           nullptr);
  korvex_dsp_process_block(fresh.h, y.mic.data(), y.bl.data(), y.br.data(), y.ol.data(), y.orr.data(), 4800,
                           nullptr);
  for (std::size_t i = 0; i < 4800; ++i) {
    if (i < 2400) {
      ASSERT_EQ(x.ol[i], 0.0f) << i;  // no tail
    }
    // After the reset, output matches a new processor sample for sample, silent part included.
    ASSERT_EQ(x.ol[i], y.ol[i]) << i;
    ASSERT_EQ(x.orr[i], y.orr[i]) << i;
  }
}

}  // namespace
}  // namespace korvex
