/*
 * Tests the C entry points of the mobile engine from a single thread: the real-time process call,
 * the in-ear device mix, the publish packet queue and its commands, telemetry, recovery from
 * non-finite or huge input, the library version and silence after a seek or reset. Each test
 * builds a fresh Engine, drives it with sine blocks from tone, and reads internals through impl.
 * run_frames and pop feed audio in blocks and drain packets, so packet cutting is checked apart
 * from block sizes. Sentinel fills (7.0 in outputs, -5.0 in packet buffers) show which samples a
 * call actually wrote.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/engine.hpp"
#include "core/test_support.hpp"

namespace korvex {
namespace {

using testing::Engine;
using testing::member;
using testing::parsed;

// Treats the opaque handle as the engine object so tests can read scratch sizes, buses and the mix
// directly.
MobileStudioEngine& impl(Engine& e) { return *reinterpret_cast<MobileStudioEngine*>(e.h); }

std::vector<float> tone(std::size_t n, float amp, float hz = 220.0f, std::size_t start = 0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The sine is computed at 48 kHz from the absolute index start + i, so consecutive calls with
    // advancing start continue the same waveform without a phase jump.
    x[i] = amp * std::sin(2.0f * 3.14159265f * hz * static_cast<float>(start + i) / 48000.0f);
  }
  return x;
}

struct Block {
  std::vector<float> left, right;
  // The default fill of 7.0 lies outside the ±0.99 output clamp, so any sample still equal to it
  // was never written.
  explicit Block(std::size_t n, float fill = 7.0f) : left(n, fill), right(n, fill) {}
};

int process(Engine& e, const std::vector<float>& mic, Block& out) {
  return korvex_mobile_process_realtime(e.h, mic.data(), out.left.data(), out.right.data(), mic.size());
}

TEST(RealtimeEntry, RefusesNullPointersAndIgnoresEmptyBlocks) {
  Engine e;
  std::vector<float> mic(64, 0.1f);
  Block out(64);
  EXPECT_EQ(korvex_mobile_process_realtime(nullptr, mic.data(), out.left.data(), out.right.data(), 64), -1);
  EXPECT_EQ(korvex_mobile_process_realtime(e.h, nullptr, out.left.data(), out.right.data(), 64), -1);
  EXPECT_EQ(korvex_mobile_process_realtime(e.h, mic.data(), nullptr, out.right.data(), 64), -1);
  EXPECT_EQ(korvex_mobile_process_io(e.h, mic.data(), out.left.data(), nullptr, 64), -1);
  // A zero-length block returns 0 and must leave the outputs untouched, which the next line checks
  // against the 7.0 sentinel.
  EXPECT_EQ(korvex_mobile_process_realtime(e.h, mic.data(), out.left.data(), out.right.data(), 0), 0);
  EXPECT_TRUE(std::all_of(out.left.begin(), out.left.end(), [](float v) { return v == 7.0f; }));
  EXPECT_EQ(korvex_mobile_process_io(e.h, mic.data(), out.left.data(), out.right.data(), 64), 0);
  // The io entry with every pointer present writes output, so the first sample is no longer the
  // sentinel.
  EXPECT_NE(out.left[0], 7.0f);
}

// The audio side is sized once, for the declared longest buffer; a longer
// one is run in pieces and grows nothing.
TEST(RealtimeEntry, ScratchIsThePreparedSizeWhateverTheBlock) {
  Engine e;
  // A fresh engine is already prepared for kDefaultMaxFrames, before any block runs.
  EXPECT_EQ(impl(e).scratch_frames(), MobileStudioEngine::kDefaultMaxFrames);
  EXPECT_EQ(impl(e).processor().prepared_frames(), MobileStudioEngine::kDefaultMaxFrames);
  std::vector<float> big(5000, 0.1f), small(256, 0.0f);
  Block ob(5000), os(256);
  // 5000 frames exceeds the prepared size, yet the scratch and the vocal bus keep their prepared
  // length and every output sample is written.
  ASSERT_EQ(process(e, big, ob), 0);
  EXPECT_EQ(impl(e).scratch_frames(), MobileStudioEngine::kDefaultMaxFrames);
  EXPECT_EQ(impl(e).processor().vocal_bus_left.size(), MobileStudioEngine::kDefaultMaxFrames);
  EXPECT_TRUE(std::none_of(ob.left.begin(), ob.left.end(), [](float v) { return v == 7.0f; }));

  // An explicit prepare resizes both the scratch and the processor to the new frame count.
  EXPECT_EQ(korvex_mobile_prepare_audio(e.h, 512), KORVEX_MOBILE_OK);
  EXPECT_EQ(impl(e).scratch_frames(), 512u);
  EXPECT_EQ(impl(e).processor().prepared_frames(), 512u);
  ASSERT_EQ(process(e, small, os), 0);
  // A null handle or zero frames is refused and leaves the 512-frame preparation in place.
  EXPECT_EQ(korvex_mobile_prepare_audio(nullptr, 512), KORVEX_MOBILE_ERROR_REFUSED);
  EXPECT_EQ(korvex_mobile_prepare_audio(e.h, 0), KORVEX_MOBILE_ERROR_REFUSED);
  EXPECT_EQ(impl(e).scratch_frames(), 512u);
}

// The in-ear mix is the voice bus at monitor level over the beat bus,
// clamped to ±0.99, whatever the chain did to either.
class DeviceOutput : public ::testing::Test {
 protected:
  Engine e;
  void SetUp() override {
    // A bare, loud voice so the sum crosses the clamp.
    e.cmd("korvex.dsp.update", R"({"vocal_chain_active":false,"vocal_gain":6.0,"reverb_enabled":false})");
  }
  // Runs one block and checks every device sample against the buses.
  void expect_mix(float g, const std::vector<float>& mic) {
    Block out(mic.size());
    ASSERT_EQ(process(e, mic, out), 0);
    const KorvexMasterProcessor& p = impl(e).processor();
    bool clamped = false;
    for (std::size_t i = 0; i < mic.size(); ++i) {
      // The expected device sample is the voice bus scaled by the monitor gain g plus the beat
      // bus, clamped to ±0.99, compared with exact equality.
      const float l = std::clamp(g * p.vocal_bus_left[i] + p.beat_bus_left[i], -0.99f, 0.99f);
      const float r = std::clamp(g * p.vocal_bus_right[i] + p.beat_bus_right[i], -0.99f, 0.99f);
      ASSERT_EQ(out.left[i], l) << i;
      ASSERT_EQ(out.right[i], r) << i;
      clamped = clamped || std::fabs(out.left[i]) == 0.99f;
    }
    if (g > 0.0f) {
      // Only a nonzero gain adds the loud voice, so the clamp must be hit only then.
      EXPECT_TRUE(clamped);
    }
  }
};

TEST_F(DeviceOutput, MonitorAndMuteCombinations) {
  const std::vector<float> mic = tone(512, 0.5f);
  // 0.85 is the monitor gain in force before any setMonitor command.
  expect_mix(0.85f, mic);
  e.cmd("audio.setMonitor", R"({"gain":1.5})");
  expect_mix(1.5f, mic);
  e.cmd("audio.setMonitor", R"({"enabled":false})");
  // A disabled monitor drops the voice from the device mix, the same as a gain of zero.
  expect_mix(0.0f, mic);
  e.cmd("audio.setMonitor", R"({"enabled":true})");
  e.cmd("audio.setInputMuted", R"({"muted":true})");
  // Monitor is back on, but with the input muted the voice bus carries nothing, so the mix is
  // again checked with g of zero.
  expect_mix(0.0f, mic);
  // Muted input feeds silence to the chain: the voice level reads the floor.
  EXPECT_EQ(*json::as_f32(*member(e.state(), "telemetry").find("vocal_rms_db")), -100.0f);
}

TEST_F(DeviceOutput, ClampIsExactlyPointNineNine) {
  std::vector<float> mic(256);
  // Full-scale ±1 alternation with the SetUp gain of 6 drives both the positive and the negative
  // clamp.
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = (i % 2) ? 1.0f : -1.0f;
  Block out(256);
  ASSERT_EQ(process(e, mic, out), 0);
  const float peak = *std::max_element(out.left.begin(), out.left.end());
  const float trough = *std::min_element(out.left.begin(), out.left.end());
  EXPECT_EQ(peak, 0.99f);
  EXPECT_EQ(trough, -0.99f);
}

// ---- publish endpoints ----

struct Packet {
  int result = 0;
  std::uint64_t seq = 0, rev = 0;
  std::uint32_t frames = 0;
  std::vector<float> samples;
};

// Role 0 is the primary endpoint and 1 the backing one; 1920 floats hold one 960-frame stereo
// packet, and the -5.0 fill exposes unwritten samples.
Packet pop(Engine& e, int role, std::size_t capacity = 1920) {
  Packet p;
  p.samples.assign(capacity, -5.0f);
  p.result = korvex_mobile_pop_publish_packet(e.h, role, p.samples.data(), capacity, &p.seq, &p.rev, &p.frames);
  return p;
}

void run_frames(Engine& e, std::size_t frames, std::size_t block = 128, float amp = 0.3f) {
  std::size_t done = 0;
  while (done < frames) {
    // The last block is shorter when frames is not a multiple of block; passing done as the tone
    // start keeps the signal continuous across blocks.
    const std::size_t n = std::min(block, frames - done);
    std::vector<float> mic = tone(n, amp, 330.0f, done);
    Block out(n);
    ASSERT_EQ(process(e, mic, out), 0);
    done += n;
  }
}

TEST(Publish, OpenStatusCloseReplies) {
  Engine e;
  EXPECT_EQ(e.cmd("publishOutput.status"),
            R"({"channels":2,"frameSamples":960,"generation":0,"ok":true,"role":"primary","sampleRate":48000,"sentPackets":0,"state":"closed"})");
  EXPECT_EQ(e.cmd("publishOutput.open", R"({"role":"primary","sourceMode":"shared-karaoke"})"),
            R"({"channels":2,"framesPerPacket":960,"generation":1,"ok":true,"role":"primary","sampleRate":48000,"sourceMode":"shared-karaoke","state":"active","transport":"native-mobile-ringbuffer"})");
  // A role that is not exactly "backing" selects primary and is echoed.
  EXPECT_EQ(*json::as_u64(*parsed(e.cmd("publishOutput.open", R"({"role":"Backing"})")).find("generation")), 2u);
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status", R"({"role":"Backing"})")), "role").text, "Backing");
  // A non-string role falls back to the text "primary".
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status", R"({"role":7})")), "role").text, "primary");
  // The backing endpoint was never opened, so its status stays closed.
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status", R"({"role":"backing"})")), "state").text, "closed");
  // A non-string sourceMode falls back to "microphone".
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.open", R"({"role":"backing","sourceMode":5})")), "sourceMode").text,
            "microphone");

  // A close naming another open changes nothing but still says closed.
  EXPECT_EQ(e.cmd("publishOutput.close", R"({"generation":1})"), R"({"ok":true,"role":"primary","state":"closed"})");
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "state").text, "active");
  // Fractional or negative generations do not block the close.
  e.cmd("publishOutput.close", R"({"generation":2.0})");
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "state").text, "closed");
  // This open becomes generation 3, so the close naming 3 takes effect; the generation stays 3
  // after the close.
  e.cmd("publishOutput.open");
  e.cmd("publishOutput.close", R"({"generation":3})");
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "state").text, "closed");
  EXPECT_EQ(*json::as_u64(*parsed(e.cmd("publishOutput.status")).find("generation")), 3u);
}

TEST(Publish, PacketsAreCutIndependentlyOfBlocks) {
  Engine e;
  e.cmd("publishOutput.open");
  // One 1000-frame block cuts one 960-frame packet and leaves 40 frames pending.
  run_frames(e, 1000, 1000);
  Packet a = pop(e, 0);
  EXPECT_EQ(a.result, 1);
  EXPECT_EQ(a.seq, 1u);
  EXPECT_EQ(a.frames, 960u);
  EXPECT_EQ(pop(e, 0).result, 0);  // 40 frames wait in pending
  // 920 more frames make the pending 40 up to 960, which cuts packet 2 although no single block
  // was 960 long.
  run_frames(e, 920, 128);
  Packet b = pop(e, 0);
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.seq, 2u);
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "sentPackets").u, 2u);
  // The revision is the one in force at the drain.
  e.cmd("korvex.dsp.update", R"({"bpm":100})");
  run_frames(e, 960);
  // One dsp update moves the revision from 1 to 2, and the packet popped afterwards carries 2.
  EXPECT_EQ(pop(e, 0).rev, 2u);
}

TEST(Publish, PrimaryCarriesTheMasterOrTheVoiceAlone) {
  Engine e;
  e.cmd("publishOutput.open");
  run_frames(e, 960, 960);
  Packet master = pop(e, 0);
  const KorvexMasterProcessor& p = impl(e).processor();
  ASSERT_EQ(master.result, 1);
  // The packet is the stereo master of the same block, interleaved.
  for (std::size_t k = 0; k < 960; ++k) {
    // Packets are interleaved: frame k's left sample sits at 2k and its right at 2k + 1.
    ASSERT_EQ(master.samples[2 * k], impl(e).mix_left()[k]);
    ASSERT_EQ(master.samples[2 * k + 1], impl(e).mix_right()[k]);
  }
  // With "shared-karaoke" the feed is the voice bus.
  e.cmd("publishOutput.open", R"({"sourceMode":"shared-karaoke"})");
  run_frames(e, 960, 960);
  Packet voice = pop(e, 0);
  ASSERT_EQ(voice.result, 1);
  for (std::size_t k = 0; k < 960; ++k) {
    ASSERT_EQ(voice.samples[2 * k], p.vocal_bus_left[k]);
    ASSERT_EQ(voice.samples[2 * k + 1], p.vocal_bus_right[k]);
  }
  // With the backing endpoint open the primary also carries the voice only,
  // and the backing packets carry the beat bus.
  e.cmd("publishOutput.open");
  e.cmd("publishOutput.open", R"({"role":"backing"})");
  run_frames(e, 960, 960);
  Packet v2 = pop(e, 0), beat = pop(e, 1);
  ASSERT_EQ(v2.result, 1);
  ASSERT_EQ(beat.result, 1);
  for (std::size_t k = 0; k < 960; ++k) {
    ASSERT_EQ(v2.samples[2 * k], p.vocal_bus_left[k]);
    ASSERT_EQ(beat.samples[2 * k + 1], p.beat_bus_right[k]);
  }
}

TEST(Publish, MutesSilenceOnlyThePrimary) {
  Engine e;
  e.cmd("publishOutput.open");
  e.cmd("publishOutput.open", R"({"role":"backing"})");
  // Both the master mute and the input mute are tried in turn, each undone at the end of its pass.
  for (const char* cmd : {"audio.setMuted", "audio.setInputMuted"}) {
    e.cmd(cmd, R"({"muted":true})");
    run_frames(e, 960);
    Packet pr = pop(e, 0);
    ASSERT_EQ(pr.result, 1) << cmd;
    // Every one of the 1920 samples must be zero, which also shows the whole buffer was written
    // over the -5.0 fill.
    EXPECT_TRUE(std::all_of(pr.samples.begin(), pr.samples.end(), [](float v) { return v == 0.0f; })) << cmd;
    EXPECT_EQ(pop(e, 1).result, 1) << cmd;  // backing still cut, never muted
    e.cmd(cmd, R"({"muted":false})");
  }
}

TEST(Publish, QueueKeepsTheNewest32AndReopenRestarts) {
  Engine e;
  e.cmd("publishOutput.open");
  run_frames(e, 960 * 33, 960);
  Packet first = pop(e, 0);
  // 33 packets were cut into a 32-deep queue, so the oldest, sequence 1, was overwritten.
  EXPECT_EQ(first.seq, 2u);  // packet 1 was dropped
  int count = 1;
  std::uint64_t last = first.seq;
  for (Packet p = pop(e, 0); p.result == 1; p = pop(e, 0)) {
    EXPECT_EQ(p.seq, last + 1);
    last = p.seq;
    ++count;
  }
  EXPECT_EQ(count, 32);
  // sentPackets counts every packet cut since the open, including the one dropped from the queue.
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "sentPackets").u, 33u);

  run_frames(e, 960 * 2, 960);
  e.cmd("publishOutput.open");  // queued packets are discarded
  EXPECT_EQ(pop(e, 0).result, 0);
  run_frames(e, 960, 960);
  // After the reopen, sequences start again at 1.
  EXPECT_EQ(pop(e, 0).seq, 1u);

  run_frames(e, 960, 960);
  e.cmd("publishOutput.close");
  EXPECT_EQ(pop(e, 0).result, 0);  // a close empties the queue
  run_frames(e, 960 * 2, 960);
  EXPECT_EQ(pop(e, 0).result, 0);  // nothing is cut while closed
  // Two packets were cut since the last open (the runs before the close); nothing is counted while
  // closed.
  EXPECT_EQ(member(parsed(e.cmd("publishOutput.status")), "sentPackets").u, 2u);
}

TEST(Publish, TruncatedAndRefusedDrains) {
  Engine e;
  e.cmd("publishOutput.open");
  run_frames(e, 960 * 3, 960);
  // A capacity of 1000 floats holds 500 stereo frames, so the packet is truncated to 500 and
  // frames reports that.
  Packet t = pop(e, 0, 1000);
  EXPECT_EQ(t.result, 1);
  EXPECT_EQ(t.frames, 500u);
  EXPECT_EQ(t.seq, 1u);
  // Null out-pointers still copy; a null destination is refused.
  std::vector<float> dst(1920, -5.0f);
  EXPECT_EQ(korvex_mobile_pop_publish_packet(e.h, 0, dst.data(), dst.size(), nullptr, nullptr, nullptr), 1);
  EXPECT_NE(dst[0], -5.0f);
  EXPECT_EQ(korvex_mobile_pop_publish_packet(e.h, 0, nullptr, 1920, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(korvex_mobile_pop_publish_packet(nullptr, 0, dst.data(), 1920, nullptr, nullptr, nullptr), -1);
  // Nothing waiting: out-pointers untouched.
  std::uint64_t seq = 99, rev = 99;
  std::uint32_t frames = 99;
  // The backing endpoint is not open, so nothing waits and the out-values keep their 99s.
  EXPECT_EQ(korvex_mobile_pop_publish_packet(e.h, 1, dst.data(), 1920, &seq, &rev, &frames), 0);
  EXPECT_EQ(seq, 99u);
  EXPECT_EQ(frames, 99u);
  // Packets 1 and 2 were taken above, so the next one is 3.
  EXPECT_EQ(pop(e, 0).seq, 3u);
}

TEST(Telemetry, StateReplyShowsTheLastBlock) {
  Engine e;
  run_frames(e, 480, 480, 0.5f);
  const json::Value t = *e.state().find("telemetry");
  // 480 frames at 48 kHz is 10 ms, the latency reported for a 480-frame block.
  EXPECT_EQ(*json::as_f32(*t.find("latency_ms")), 10.0f);
  EXPECT_GT(*json::as_f32(*t.find("vocal_rms_db")), -20.0f);
  EXPECT_EQ(member(t, "detected_key_name").text, "Dm");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// The studio sings for a while with the publish endpoint open; from 100 ms
// of clean input on, every device sample must be finite and inside the
// ±0.99 clamp and every published sample finite and inside the limiter's
// ceiling. Returns the device's largest magnitude over the last second.
float studio_sings(Engine& e, std::size_t& start, float seconds) {
  constexpr std::size_t kBlock = 128;
  // The limiter ceiling is -0.5 dBFS, about 0.944 in linear terms.
  const float ceiling = std::pow(10.0f, -0.5f / 20.0f);
  const std::size_t total = static_cast<std::size_t>(seconds * 48000.0f);
  std::vector<float> packet(1920);
  Block out(kBlock);
  float peak = 0.0f;
  for (std::size_t done = 0; done < total; done += kBlock, start += kBlock) {
    const std::vector<float> mic = tone(kBlock, 0.9f, 220.0f, start);
    EXPECT_EQ(process(e, mic, out), 0);
    // 4800 frames is the first 100 ms, which go unchecked.
    const bool checked = done >= 4800;
    for (std::size_t i = 0; checked && i < kBlock; ++i) {
      EXPECT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << "sample " << done + i;
      EXPECT_LE(std::fabs(out.left[i]), 0.99f);
      EXPECT_LE(std::fabs(out.right[i]), 0.99f);
      // Stops at the first non-finite sample so a failure reports once instead of for every sample
      // after it.
      if (!std::isfinite(out.left[i])) return peak;
      // Peak is gathered only in the final 48000 frames, the last second of the run.
      if (done + 48000 >= total) peak = std::max(peak, std::fabs(out.left[i]));
    }
    while (korvex_mobile_pop_publish_packet(e.h, 0, packet.data(), packet.size(), nullptr, nullptr, nullptr) == 1) {
      // Packets from the unchecked stretch are still popped, so the queue does not fill and drop
      // later ones.
      if (!checked) continue;
      for (float v : packet) {
        EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= ceiling) << v;
        if (!std::isfinite(v)) return peak;
      }
    }
  }
  return peak;
}

TEST(RealtimeEntry, OneBadMicrophoneSampleDoesNotSilenceTheStudio) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e;
    e.cmd("publishOutput.open");
    e.cmd("audio.setMonitor", R"({"enabled":true})");
    std::size_t start = 0;
    studio_sings(e, start, 2.0f);
    // The poison block continues the same tone from start before single samples or the whole block
    // are replaced.
    std::vector<float> mic = tone(128, 0.9f, 220.0f, start);
    for (std::size_t i = 0; i < mic.size(); ++i) {
      // ±3.4e38 is close to the float maximum, so sums of neighbouring values overflow inside the
      // chain.
      if (c.alternating) mic[i] = i % 2 ? -c.value : c.value;
    }
    // A single non-finite value at frame 37 of an otherwise clean block.
    if (!c.alternating) mic[37] = c.value;
    Block out(128);
    ASSERT_EQ(process(e, mic, out), 0);
    start += 128;
    // Three more seconds must still reach a last-second peak above 0.05, so the studio was not
    // left silent.
    EXPECT_GT(studio_sings(e, start, 3.0f), 0.05f);
    const json::Value state = e.state();
    const json::Value* recoveries = member(state, "telemetry").find("chain_recoveries");
    ASSERT_NE(recoveries, nullptr);
    // Only the alternating case is expected to count one chain recovery; a single NaN or infinity
    // is expected to count none.
    EXPECT_EQ(*json::as_u64(*recoveries), c.alternating ? 1u : 0u);
  }
}

TEST(RealtimeEntry, HugeRecordValuesLeaveNothingOnceTheDefaultsAreBack) {
  const char* updates[] = {
      R"({"vocal_gain":3.4e38})",
      R"({"vocal_gain":1e38,"mic_input_trim_db":12})",
      R"({"comp_makeup_db":1e6})",
  };
  for (const char* update : updates) {
    SCOPED_TRACE(update);
    Engine e;
    e.cmd("publishOutput.open");
    std::size_t start = 0;
    e.cmd("korvex.dsp.update", update);
    studio_sings(e, start, 1.0f);
    // These are the values the test treats as defaults for the three fields the huge records
    // touched.
    e.cmd("korvex.dsp.update", R"({"vocal_gain":1.0,"mic_input_trim_db":0.0,"comp_makeup_db":1.5})");
    EXPECT_GT(studio_sings(e, start, 3.0f), 0.05f);
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST(MobileCInterface, VersionIsThePkgConfigVersion) {
  std::ifstream pc(KORVEX_MOBILE_PC_FILE);
  ASSERT_TRUE(pc) << KORVEX_MOBILE_PC_FILE;
  std::string line, version;
  while (std::getline(pc, line)) {
    // rfind at position 0 is a starts-with test; 9 is the length of "Version: ", and a later
    // matching line overrides an earlier one.
    if (line.rfind("Version: ", 0) == 0) version = line.substr(9);
  }
  EXPECT_EQ(std::string(korvex_mobile_version()), version);
  int major = -1, minor = -1, patch = -1;
  char end = 0;
  // A count of 3 means the text after the patch number holds no further character for %c to take,
  // so the version is exactly three dotted integers.
  EXPECT_EQ(std::sscanf(korvex_mobile_version(), "%d.%d.%d%c", &major, &minor, &patch, &end), 3);
}

// A beat that is loud noise for its first two seconds and silence after.
std::string noisy_then_silent_wav() {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kx_reset_" + std::to_string(::getpid()) + ".wav")).string();
  const std::size_t frames = 48000 * 6;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // Each frame is two 32-bit floats, 8 bytes; the RIFF size is that data plus the 36 header bytes
  // after the size field.
  const std::uint32_t data = static_cast<std::uint32_t>(frames * 8);
  f.write("RIFF", 4); u32(36 + data); f.write("WAVE", 4);
  // Format 3 is IEEE float: 2 channels, 48000 Hz, 48000 * 8 bytes per second, 8-byte frames, 32
  // bits per sample.
  f.write("fmt ", 4); u32(16); u16(3); u16(2); u32(48000); u32(48000 * 8); u16(8); u16(32);
  f.write("data", 4); u32(data);
  std::uint32_t seed = 5;
  for (std::size_t i = 0; i < frames; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // A linear congruential step; its top 24 bits divided by 2^24 give [0, 1), shifted to [-0.5,
    // 0.5), for the first two of the six seconds only.
    const float n = i < 2 * 48000 ? static_cast<float>(seed >> 8) / 16777216.0f - 0.5f : 0.0f;
    const float l = 0.8f * n, r = -0.6f * n;
    f.write(reinterpret_cast<const char*>(&l), 4);
    f.write(reinterpret_cast<const char*>(&r), 4);
  }
  return path;
}

// Jumping from loud beat into a silent stretch, or resetting, leaves no
// ring of what played before: the very next buffers are exact silence.
TEST(MobileCInterface, SeekAndResetLeaveNoTailOfTheOldPosition) {
  const std::string wav = noisy_then_silent_wav();
  struct Case {
    const char* name;
    bool sing;  // a seek clears the beat's side only, so the voice is silent for it
    std::function<void(Engine&)> jump;
  };
  const Case cases[] = {
      {"reset_audio", true,
       [](Engine& e) {
         e.cmd("player.pause");
         // The player is paused first, so the beat adds nothing once the reset clears the chain.
         ASSERT_EQ(korvex_mobile_reset_audio(e.h), KORVEX_MOBILE_OK);
       }},
      {"seek", false, [](Engine& e) { e.cmd("player.seek", R"({"positionMs":4000})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e;
    testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + wav + "\"}"));
    // Delay settings give the chain a tail that would ring on past the jump if it were not
    // cleared.
    e.cmd("korvex.dsp.update", R"({"params":{"delay_enabled":true,"delay_mix":0.4,"tc_delay_level":0.8}})");
    e.cmd("player.play");
    const std::vector<float> mic(256, 0.0f);
    Block out(256);
    float loud = 0.0f;
    for (int b = 0; b < 150; ++b) {
      // Only the reset case sings, because a seek clears the beat side alone and a live voice
      // would stay in the output.
      ASSERT_EQ(process(e, c.sing ? tone(256, 0.3f, 220.0f, 256 * b) : mic, out), KORVEX_MOBILE_OK);
      for (float v : out.left) loud = std::max(loud, std::fabs(v));
    }
    // Ensures the output was loud before the jump, so the silence after it means something.
    ASSERT_GT(loud, 0.05f);
    c.jump(e);
    for (int b = 0; b < 40; ++b) {
      ASSERT_EQ(process(e, mic, out), KORVEX_MOBILE_OK);
      for (std::size_t i = 0; i < out.left.size(); ++i) {
        // Exact zeros are required from the first block after the jump, for 40 blocks of 256
        // frames.
        ASSERT_EQ(out.left[i], 0.0f) << "block " << b << " frame " << i;
        ASSERT_EQ(out.right[i], 0.0f) << "block " << b << " frame " << i;
      }
    }
  }
  // A null handle is refused by the reset call.
  EXPECT_EQ(korvex_mobile_reset_audio(nullptr), KORVEX_MOBILE_ERROR_REFUSED);
  std::remove(wav.c_str());
}

}  // namespace
}  // namespace korvex
