/*
 * Tests the beat player both through the engine's JSON commands and real-time entry and directly
 * on a MobileBeatPlayer. Each test writes stereo 32-bit float WAV files with exactly known samples
 * to the temp directory; the fixture deletes them afterwards. Silent blocks through
 * korvex_mobile_process_realtime advance playback, so positions follow from frame counts. The
 * tests cover the state names, seek and gain rules, the exact samples of a block, failed loads
 * leaving the status reply byte-identical, and a long load not holding up the audio thread.
 */
#include "core/beat_player.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Left-channel sample i; the right channel is -0.5 times it, so both channels can be compared
// exactly after gain.
float sample_left(std::size_t i) { return 0.25f * std::sin(0.01f * static_cast<float>(i)) + 0.001f; }

// A stereo 32-bit float WAV whose samples are exactly known.
std::string write_wav(const std::string& name, std::size_t frames, std::uint32_t rate = 48000) {
  // The process id in the name keeps concurrent test runs from sharing a file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("kx_player_" + std::to_string(::getpid()) + "_" + name)).string();
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  // Eight bytes per frame: two channels of 4-byte floats.
  const std::uint32_t data = static_cast<std::uint32_t>(frames * 8);
  f.write("RIFF", 4); u32(36 + data); f.write("WAVE", 4);
  // fmt chunk: format 3 (IEEE float), 2 channels, the rate, byte rate rate*8, block align 8, 32
  // bits per sample.
  f.write("fmt ", 4); u32(16); u16(3); u16(2); u32(rate); u32(rate * 8); u16(8); u16(32);
  f.write("data", 4); u32(data);
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = sample_left(i), r = -0.5f * sample_left(i);
    f.write(reinterpret_cast<const char*>(&l), 4);
    f.write(reinterpret_cast<const char*>(&r), 4);
  }
  return path;
}

class Player : public ::testing::Test {
 protected:
  Engine e;
  std::vector<std::string> files;
  ~Player() override {
    for (const auto& f : files) std::remove(f.c_str());
  }
  std::string wav(const std::string& name, std::size_t frames, std::uint32_t rate = 48000) {
    files.push_back(write_wav(name, frames, rate));
    return files.back();
  }
  json::Value status(const char* op, const std::string& args = "") { return parsed(e.cmd(op, args)); }
  std::string state(const char* op, const std::string& args = "") { return member(status(op, args), "state").text; }
  std::uint64_t position_ms() { return member(status("player.status"), "positionMs").u; }
  // One block of silence through the real-time entry.
  void block(std::size_t n) {
    std::vector<float> mic(n, 0.0f), l(n), r(n);
    // The return code is not checked; the mic is silent, so only the beat's progress matters.
    korvex_mobile_process_realtime(e.h, mic.data(), l.data(), r.data(), n);
  }
};

TEST_F(Player, FreshLoadPlayPauseStop) {
  // The reply must match byte for byte; 0.85f printed as a double is 0.8500000238418579.
  EXPECT_EQ(e.cmd("player.status"),
            R"({"analysis":null,"durationMs":0,"gain":0.8500000238418579,"positionMs":0,"shiftQuality":"studio","source":null,"state":"idle"})");
  // With no track, play leaves the player idle.
  EXPECT_EQ(state("player.play"), "idle");  // nothing to play
  const std::string path = wav("a.wav", 48000 * 3);
  const json::Value loaded = status("player.load", "{\"source\":\"" + path + "\"}");
  EXPECT_EQ(member(loaded, "state").text, "stopped");
  EXPECT_EQ(member(loaded, "durationMs").u, 3000u);
  EXPECT_EQ(member(loaded, "source").text, path);
  EXPECT_EQ(state("player.play"), "playing");
  // 48000 frames advance exactly 1000 ms; this is more than the 4096 frames the engine starts
  // sized for, so the engine runs it in pieces.
  block(48000);
  EXPECT_EQ(position_ms(), 1000u);
  EXPECT_EQ(state("player.pause"), "paused");
  block(4800);
  EXPECT_EQ(position_ms(), 1000u);  // paused: no progress
  EXPECT_EQ(state("player.stop"), "stopped");
  EXPECT_EQ(position_ms(), 0u);
}

TEST_F(Player, SeekRules) {
  // player.loadTrack with a "path" member loads as well.
  testing::ok_reply(e.cmd("player.loadTrack", "{\"path\":\"" + wav("b.wav", 48000 * 2) + "\"}"));
  const json::Value s = status("player.seek", R"({"positionMs":1500})");
  EXPECT_EQ(member(s, "positionMs").u, 1500u);
  // A stopped track seeked strictly inside becomes "paused", per the status rules.
  EXPECT_EQ(member(s, "state").text, "paused");  // stopped track seeked into its middle
  // The test expects a non-integer number for positionMs to seek to 0.
  EXPECT_EQ(member(status("player.seek", R"({"positionMs":1500.0})"), "positionMs").u, 0u);
  // 99999999 ms is clamped to the 2000 ms end, where the state reads stopped.
  EXPECT_EQ(member(status("player.seek", R"({"positionMs":99999999})"), "state").text, "stopped");
  EXPECT_EQ(position_ms(), 2000u);
  // Play at the end restarts from 0.
  e.cmd("player.play");  // from the end: restarts
  EXPECT_EQ(position_ms(), 0u);
  e.cmd("player.seek", R"({"positionMs":500})");
  EXPECT_EQ(state("player.status"), "playing");
  block(4800);
  // 4800 frames are 100 ms, so 500 ms becomes 600 ms.
  EXPECT_EQ(position_ms(), 600u);
}

TEST_F(Player, BlocksCarryTheGainAndEndWithSilence) {
  testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + wav("c.wav", 1000) + "\"}"));
  e.cmd("player.setGain", R"({"gain":0.5})");
  e.cmd("player.play");
  // The block read itself, on a player of its own.
  MobileBeatPlayer p;
  auto t = std::make_unique<BeatTrack>();
  for (std::size_t i = 0; i < 1000; ++i) {
    t->left.push_back(sample_left(i));
    t->right.push_back(-0.5f * sample_left(i));
  }
  p.replace_track(std::move(t), "x");
  p.set_gain(0.5f);
  // 20 ms at 48 kHz is frame 960, leaving 40 frames of the 1000-frame track.
  p.seek_ms(20);  // frame 960
  p.play();
  std::vector<float> l(128, 9.0f), r(128, 9.0f);
  p.read_block(l.data(), r.data(), 128);
  for (std::size_t i = 0; i < 128; ++i) {
    // Exact equality holds because the player computes the same float product, gain times sample.
    const float want = i < 40 ? 0.5f * sample_left(960 + i) : 0.0f;
    ASSERT_EQ(l[i], want) << i;
    ASSERT_EQ(r[i], i < 40 ? 0.5f * (-0.5f * sample_left(960 + i)) : 0.0f) << i;
  }
  EXPECT_EQ(p.status().state, "stopped");
  // Stopped at the end: 1000 frames give 20 ms after truncation.
  EXPECT_EQ(p.status().positionMs, 1000u * 1000 / 48000);
  // Through the engine the track ends mid-block and reports stopped.
  block(1024);
  EXPECT_EQ(state("player.status"), "stopped");
}

TEST_F(Player, GainClampsAndDefaults) {
  struct Case {
    const char* args;
    float gain;
  } cases[] = {{R"({"gain":5})", 2.0f}, {R"({"gain":-1})", 0.0f}, {R"({"gain":1.25})", 1.25f},
               {"", 0.85f}, {R"({"gain":"1"})", 0.85f}};
  for (const Case& c : cases) {
    EXPECT_EQ(*json::as_f32(*status("player.setGain", c.args).find("gain")), c.gain) << c.args;
  }
}

TEST_F(Player, FailedLoadKeepsThePreviousTrack) {
  const std::string good = wav("d.wav", 47999);
  testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + good + "\"}"));
  e.cmd("player.seek", R"({"positionMs":500})");
  e.cmd("player.setGain", R"({"gain":1.5})");
  const std::string before = e.cmd("player.status");
  // 47999 frames truncate to 999 ms, a value that shows a reload would be noticed.
  EXPECT_EQ(member(parsed(before), "durationMs").u, 999u);

  const std::string text = wav("e.wav", 0);
  { std::ofstream(text) << "not audio at all"; }
  struct Case {
    std::string args;
    std::string prefix;
  } cases[] = {
      {R"({"source":"/nonexistent/beat.mp3"})", "Không mở được file nhạc: No such file or directory"},
      {"{\"source\":\"" + std::filesystem::temp_directory_path().string() + "\"}", "Không mở được file nhạc: "},
      {R"({"source":5,"path":")" + good + "\"}", "Không mở được file nhạc: "},  // non-text source: empty path
      {"{}", "Không mở được file nhạc: "},
      // the system would open the file before the NUL
      {"{\"source\":\"" + good + "\\u0000.mp3\"}", "Không mở được file nhạc: Invalid argument"},
      {"{\"source\":\"" + text + "\"}", "Định dạng nhạc không hỗ trợ: "},
  };
  for (const Case& c : cases) {
    const std::string reply = e.cmd("player.load", c.args);
    const json::Value r = parsed(reply);
    ASSERT_NE(r.find("error"), nullptr) << c.args << " -> " << reply;
    EXPECT_FALSE(member(r, "ok").boolean) << c.args;
    EXPECT_EQ(member(r, "error").text.rfind(c.prefix, 0), 0u) << member(r, "error").text;
    // Every failure must leave the status reply exactly as before: track, position and gain.
    EXPECT_EQ(e.cmd("player.status"), before) << c.args;
  }
}

// Decoding runs on the command thread; the audio thread keeps playing the
// old track and never waits for it.
TEST_F(Player, LoadingNeverHoldsUpTheRealtimeThread) {
  testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + wav("short.wav", 4800) + "\"}"));
  e.cmd("player.play");
  // 90 s at 44.1 kHz, resampled to 48 kHz by the load; the reply reports 90000 ms.
  const std::string long_file = wav("long.wav", 44100 * 90, 44100);  // resampled on load
  std::atomic<bool> stop{false};
  std::atomic<double> longest_call{0.0};
  // The audio thread runs 128-frame blocks for the whole load and records its slowest call.
  std::thread audio([&] {
    std::vector<float> mic(128, 0.0f), l(128), r(128);
    double longest = 0.0;
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      korvex_mobile_process_realtime(e.h, mic.data(), l.data(), r.data(), 128);
      longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    longest_call = longest;
  });
  const auto t0 = std::chrono::steady_clock::now();
  const json::Value s = testing::ok_reply(e.cmd("player.load", "{\"source\":\"" + long_file + "\"}"));
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  audio.join();
  EXPECT_EQ(member(s, "durationMs").u, 90000u);
  // The slowest real-time call must stay under a quarter of the load time, showing it did not wait
  // for decoding.
  EXPECT_LT(longest_call.load(), 0.25 * load_seconds) << "load took " << load_seconds << " s";
}

}  // namespace
}  // namespace korvex
