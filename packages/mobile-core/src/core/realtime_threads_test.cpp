// The real-time entry against concurrent commands and drains: it must not
// allocate, must see every parameter record whole, and must lose no packet
// while the drain keeps up. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "core/engine.hpp"
#include "core/lookahead_shifter.hpp"
#include "core/test_support.hpp"

#include "core/alloc_counter.hpp"

using korvex::testing::g_allocations;
using korvex::testing::g_frees;
using korvex::testing::t_counting;

namespace korvex {
namespace {

using testing::Engine;

constexpr std::size_t kBlock = 128;

// Sends a rotating mix of commands until told to stop. Every overlay sets
// three fields and the long DJ mode text to one value, so a torn record
// would show as a mismatch on the audio side.
void command_loop(Engine& e, std::atomic<bool>& stop, bool churn_primary) {
  int v = 0;
  while (!stop.load()) {
    ++v;
    const std::string n = std::to_string(v % 12);
    e.cmd("korvex.dsp.update", "{\"params\":{\"eq_low_db\":" + n + ",\"eq_mid_db\":" + n +
                                   ",\"eq_high_db\":" + n + ",\"dj_fx_mode\":\"mode number " + n +
                                   " with a long name\"}}");
    e.cmd("audio.setMonitor", v % 2 ? R"({"enabled":true,"gain":0.5})" : R"({"enabled":false})");
    e.cmd("audio.setMuted", v % 3 ? R"({"muted":false})" : R"({"muted":true})");
    e.cmd("korvex.dsp.preset", v % 2 ? R"({"preset":"Bolero"})" : R"({"preset":"Sân khấu 3D"})");
    e.cmd("audio.setRoute", v % 2 ? R"({"outputRoute":"usb_dac"})" : R"({"outputRoute":"wired_headset"})");
    e.cmd(v % 2 ? "publishOutput.open" : "publishOutput.close", R"({"role":"backing"})");
    if (churn_primary) e.cmd(v % 2 ? "publishOutput.open" : "publishOutput.close");
    e.cmd(v % 2 ? "korvex.tracker.lock" : "korvex.tracker.follow", v % 2 ? R"({"key":"C#m","bpm":96})" : "");
    e.cmd("audio.getState");
    std::this_thread::yield();
  }
}

bool record_is_whole(const DspParams& p) {
  if (p.eq_low_db != p.eq_mid_db || p.eq_low_db != p.eq_high_db) return false;
  if (p.eq_low_db == 0.0f && p.dj_fx_mode == "08 - Up-Down Delay") return true;  // before the first update
  const std::string expected = "mode number " + std::to_string(static_cast<int>(p.eq_low_db)) + " with a long name";
  return p.dj_fx_mode == expected;
}

TEST(Threads, SteadyStateRealtimeCallsNeitherAllocateNorFree) {
  Engine e;
  std::vector<float> mic(kBlock), left(kBlock), right(kBlock), dst(1920);
  for (std::size_t i = 0; i < kBlock; ++i) mic[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  e.cmd("publishOutput.open");
  for (int b = 0; b < 20; ++b) korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock);

  std::atomic<bool> stop{false};
  std::thread commands(command_loop, std::ref(e), std::ref(stop), true);
  std::thread drain([&] {
    std::vector<float> buf(1920);
    while (!stop.load()) {
      korvex_mobile_pop_publish_packet(e.h, 0, buf.data(), buf.size(), nullptr, nullptr, nullptr);
      korvex_mobile_pop_publish_packet(e.h, 1, buf.data(), buf.size(), nullptr, nullptr, nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<float> huge(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) huge[i] = i % 2 ? -3.4e38f : 3.4e38f;
  g_allocations = 0;
  g_frees = 0;
  t_counting = true;
  for (int b = 0; b < 3000; ++b) {
    korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock);
  }
  // A block that overflows inside the chain clears the stages in place.
  korvex_mobile_process_realtime(e.h, huge.data(), left.data(), right.data(), kBlock);
  t_counting = false;
  stop = true;
  commands.join();
  drain.join();
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_EQ(g_frees.load(), 0u);
  EXPECT_GE(reinterpret_cast<MobileStudioEngine*>(e.h)->processor().chain_recoveries, 1u);
}

TEST(Threads, StressKeepsRecordsWholeAndPacketsContinuous) {
  Engine e;
  e.cmd("publishOutput.open");  // the primary stays open throughout
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> popped{0};
  std::atomic<bool> drain_ok{true};
  std::thread commands(command_loop, std::ref(e), std::ref(stop), false);
  std::thread drain([&] {
    std::vector<float> buf(1920);
    std::uint64_t last = 0, seq = 0;
    auto drain_primary = [&] {
      while (korvex_mobile_pop_publish_packet(e.h, 0, buf.data(), buf.size(), &seq, nullptr, nullptr) == 1) {
        if (seq != last + 1) drain_ok = false;
        last = seq;
        popped.fetch_add(1);
      }
    };
    while (!stop.load()) {
      drain_primary();
      korvex_mobile_pop_publish_packet(e.h, 1, buf.data(), buf.size(), nullptr, nullptr, nullptr);
      std::this_thread::yield();
    }
    drain_primary();
  });

  MobileStudioEngine& engine = *reinterpret_cast<MobileStudioEngine*>(e.h);
  std::vector<float> mic(kBlock, 0.0f), left(kBlock), right(kBlock);
  bool whole = true;
  constexpr int kBlocks = 4000;
  for (int b = 0; b < kBlocks; ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) mic[i] = 0.2f * std::sin(0.03f * static_cast<float>(b * kBlock + i));
    ASSERT_EQ(korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock), 0);
    whole = whole && record_is_whole(engine.processor().params);
    // The harness keeps the drain within reach of the 32-packet queue.
    const std::uint64_t produced = static_cast<std::uint64_t>(b + 1) * kBlock / 960;
    while (produced > popped.load() + 16) std::this_thread::yield();
  }
  stop = true;
  commands.join();
  drain.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(drain_ok.load());
  EXPECT_EQ(popped.load(), static_cast<std::uint64_t>(kBlocks) * kBlock / 960);
}

// Prepared for 128 frames, the processor takes a block eight times longer
// (and one of any odd length) without allocating: it runs them in pieces.
// Unprepared, the same block grows its buffers, which the counter sees.
TEST(Threads, APreparedProcessorSplitsALongerBlockInsteadOfAllocating) {
  DspParams params;
  params.tc_remix_flanger = true;
  params.delay_enabled = true;
  params.tc_delay_level = 0.6f;
  KorvexMasterProcessor prepared{params}, unprepared{params};
  prepared.prepare(kBlock);
  for (std::size_t n : {8 * kBlock, 3 * kBlock + 17}) {
    SCOPED_TRACE(n);
    std::vector<float> mic(n), bl(n), br(n), ol(n), orr(n), vocal(n);
    for (std::size_t i = 0; i < n; ++i) {
      mic[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
      bl[i] = 0.2f * std::sin(0.013f * static_cast<float>(i));
      br[i] = -bl[i];
    }
    KorvexMasterProcessor::BusCopies copies;
    copies.vocal_left = vocal.data();
    g_allocations = 0;
    g_frees = 0;
    t_counting = true;
    prepared.process_block(mic, bl, br, ol, orr, copies);
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(g_frees.load(), 0u);
    EXPECT_EQ(prepared.vocal_bus_left.size(), kBlock);
  }
  std::vector<float> big(5000, 0.1f), out_l(5000), out_r(5000);
  g_allocations = 0;
  t_counting = true;
  unprepared.process_block(big, big, big, out_l, out_r);
  t_counting = false;
  EXPECT_GT(g_allocations.load(), 0u);
}

// A buffer longer than the engine is prepared for runs in prepared-size
// pieces: the audio thread allocates and frees nothing, and the device
// output and the published packets are those of the same audio sent in
// buffers of the prepared size. (Not of any size: the live tracker writes
// the key and tempo back between buffers.)
TEST(Threads, AnEngineRunsABufferLongerThanItsPreparedSizeInPieces) {
  constexpr std::size_t kLong = 2 * MobileStudioEngine::kDefaultMaxFrames + 1017;
  constexpr std::size_t kSmall = MobileStudioEngine::kDefaultMaxFrames;
  Engine whole, pieces;
  std::vector<float> mic(kLong), warm(kBlock), wl(kBlock), wr(kBlock);
  for (std::size_t i = 0; i < kLong; ++i) mic[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (Engine* e : {&whole, &pieces}) {
    e->cmd("publishOutput.open");
    e->cmd("korvex.dsp.update", R"({"delay_enabled":true,"tc_delay_level":0.6,"tc_remix_flanger":true})");
    for (int b = 0; b < 4; ++b) korvex_mobile_process_realtime(e->h, mic.data(), wl.data(), wr.data(), kBlock);
  }
  std::vector<float> whole_l(kLong), whole_r(kLong), pieces_l(kLong), pieces_r(kLong);
  g_allocations = 0;
  g_frees = 0;
  t_counting = true;
  ASSERT_EQ(korvex_mobile_process_realtime(whole.h, mic.data(), whole_l.data(), whole_r.data(), kLong), 0);
  t_counting = false;
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_EQ(g_frees.load(), 0u);
  for (std::size_t at = 0; at < kLong; at += kSmall) {
    const std::size_t n = std::min(kSmall, kLong - at);
    ASSERT_EQ(korvex_mobile_process_realtime(pieces.h, mic.data() + at, pieces_l.data() + at,
                                             pieces_r.data() + at, n), 0);
  }
  EXPECT_EQ(std::memcmp(whole_l.data(), pieces_l.data(), kLong * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(whole_r.data(), pieces_r.data(), kLong * sizeof(float)), 0);
  EXPECT_TRUE(std::any_of(whole_l.begin(), whole_l.end(), [](float v) { return v != 0.0f; }));

  std::vector<float> a(1920), b(1920);
  std::size_t packets = 0;
  for (;;) {
    const std::int32_t got_a = korvex_mobile_pop_publish_packet(whole.h, 0, a.data(), a.size(), nullptr, nullptr, nullptr);
    const std::int32_t got_b = korvex_mobile_pop_publish_packet(pieces.h, 0, b.data(), b.size(), nullptr, nullptr, nullptr);
    ASSERT_EQ(got_a, got_b) << packets;
    if (got_a != 1) break;
    ASSERT_EQ(a, b) << packets;
    ++packets;
  }
  EXPECT_GT(packets, 0u);
}

// A stereo float WAV of a chord with a beat on it.
std::string write_song(const std::string& name, std::size_t frames) {
  return testing::write_stereo_wav("threads_" + name, frames, [](std::size_t i) {
    const float t = static_cast<float>(i) / 48000.0f;
    const float hit = (i % 12000) < 600 ? 0.5f * std::exp(-static_cast<float>(i % 12000) / 100.0f) : 0.0f;
    return std::pair<float, float>{0.2f * std::sin(2.0f * 3.14159265f * 220.0f * t) + hit,
                                   0.2f * std::sin(2.0f * 3.14159265f * 277.2f * t) - hit};
  });
}

// The studio key shift's worker against key changes, quality changes, seeks
// and tracks replaced while it reads; the audio thread still allocates
// nothing, and the engine goes away with the worker running.
// With no shift playing the key shift's worker sleeps rather than polling:
// over two seconds idle it looks a handful of times (it would look hundreds
// of times polling every 5 ms; a busy machine only makes it fewer), and a
// wake sets it looking again.
TEST(Threads, IdleKeyShiftWorkerSleeps) {
  MobileBeatPlayer player;
  LookaheadBeatShifter shifter(player);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // past its idle looks
  const std::uint64_t settled = shifter.worker_looks();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(shifter.worker_looks() - settled, 6u);
  shifter.wake();
  std::uint64_t after = settled;
  for (int i = 0; i < 2000 && (after = shifter.worker_looks()) < settled + 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(after, settled + 20);
}

TEST(Threads, StudioKeyShiftWorkerUnderKeyChangesSeeksAndNewTracks) {
  const std::string a = write_song("a", 48000 * 3), b = write_song("b", 48000 * 2);
  {
    Engine e;
    testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + a + "\"}"));
    e.cmd("player.play");
    e.cmd("player.setPitch", R"({"semitones":2})");
    std::vector<float> mic(kBlock, 0.0f), left(kBlock), right(kBlock);
    for (int i = 0; i < 20; ++i) korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock);

    std::atomic<bool> stop{false};
    std::thread commands([&] {
      int v = 0;
      while (!stop.load()) {
        ++v;
        const int semis[] = {2, -5, 7, -12, 12};
        e.cmd("player.setPitch", "{\"semitones\":" + std::to_string(semis[v % 5]) + "}");
        e.cmd("player.seek", "{\"positionMs\":" + std::to_string(v * 137 % 1900) + "}");
        if (v % 4 == 0) {
          e.cmd("player.load", "{\"source\":\"" + (v % 8 ? b : a) + "\"}");
          e.cmd("player.play");
        }
        if (v % 3 == 0) e.cmd("korvex.dsp.update", "{\"params\":{\"beat_fine_cents\":" + std::to_string(v % 40) + "}}");
        // Live and back: the beat path takes the shift over from the worker.
        if (v % 5 == 0) e.cmd("player.setPitch", v % 10 ? R"({"quality":"live"})" : R"({"quality":"studio"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
    MobileStudioEngine& engine = *reinterpret_cast<MobileStudioEngine*>(e.h);
    g_allocations = 0;
    g_frees = 0;
    t_counting = true;
    for (int blk = 0; blk < 3000; ++blk) {
      korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock);
      if (blk % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(800));
    }
    t_counting = false;
    stop = true;
    commands.join();
    // Then steady playing until the ring carries the beat, however slow the
    // machine (or the sanitizer) makes the worker.
    e.cmd("player.setPitch", R"({"quality":"studio"})");
    e.cmd("player.seek", R"({"positionMs":0})");
    e.cmd("player.play");
    const std::uint64_t before = engine.lookahead_blocks();
    t_counting = true;
    for (int guard = 0; guard < 20000 && engine.lookahead_blocks() < before + 50; ++guard) {
      korvex_mobile_process_realtime(e.h, mic.data(), left.data(), right.data(), kBlock);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0u);
    EXPECT_EQ(g_frees.load(), 0u);
    EXPECT_GE(engine.lookahead_blocks(), before + 50);
    // Destroyed here, the worker possibly mid-chunk.
  }
  std::remove(a.c_str());
  std::remove(b.c_str());
}

}  // namespace
}  // namespace korvex
