// Loads that decode while other commands run, supersede each other, and stay
// within the track length limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/engine.hpp"
#include "core/test_support.hpp"
#include "decoder/test_fixtures.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::Engine;
using testing::member;
using testing::parsed;

constexpr const char* kReplaced = R"({"error":"Đã hủy tải file nhạc: có lệnh tải file mới hơn","ok":false})";

using test_files::fixtures;
using test_files::make_fixture;

std::string tone(const std::string& name, int rate, double seconds, const std::string& encode = "-c:a pcm_s16le") {
  return make_fixture(name, "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*440*t):s=" + std::to_string(rate) +
                                ":d=" + std::to_string(seconds) + "\" " + encode);
}

// A FLAC file whose stream header claims `stated` frames whatever it holds.
std::string flac_stating(const std::string& name, const std::string& source, std::uint64_t stated) {
  std::ifstream in(source, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 26) return {};
  // "fLaC", the block header, then 18 bytes into STREAMINFO: the 36-bit
  // total sample count in the low bits of the big-endian word at 18.
  std::uint64_t word = 0;
  for (int i = 18; i < 26; ++i) word = (word << 8) | static_cast<unsigned char>(bytes[i]);
  word = (word & ~((std::uint64_t{1} << 36) - 1)) | stated;
  for (int i = 25; i >= 18; --i, word >>= 8) bytes[i] = static_cast<char>(word & 0xFF);
  const std::string out = fixtures().path(name).string();
  std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out;
}

std::string load_args(const std::string& path) { return "{\"source\":\"" + path + "\"}"; }

// Holds the first decode step it sees until released; later steps pass. A
// load that never lets others in would keep the holder waiting: after a
// minute it gives up, which the tests read as a failure.
struct DecodeGate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  bool gave_up = false;

  void hook() {
    std::unique_lock<std::mutex> lock(m);
    if (entered) return;
    entered = true;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; })) gave_up = true;
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
  bool held_throughout() {
    std::lock_guard<std::mutex> lock(m);
    return !gave_up;
  }
};

MobileStudioEngine& engine_of(Engine& e) { return *reinterpret_cast<MobileStudioEngine*>(e.h); }

// While one thread's load is held mid-decode, the page's other commands are
// answered from another thread and the audio thread keeps playing the old
// track; the new track is installed once the decode goes on.
TEST(PlayerLoad, OtherCommandsAreAnsweredWhileADecodeIsHeld) {
  Engine e;
  const std::string first = tone("first.wav", 48000, 1.0);
  const std::string second = tone("second.wav", 44100, 2.0);
  ASSERT_EQ(member(parsed(e.cmd("player.load", load_args(first))), "durationMs").u, 1000u);
  e.cmd("player.play");

  std::atomic<bool> stop_audio{false};
  std::thread audio([&] {
    std::vector<float> mic(128, 0.0f), l(128), r(128);
    while (!stop_audio.load()) korvex_mobile_process_realtime(e.h, mic.data(), l.data(), r.data(), 128);
  });

  DecodeGate gate;
  engine_of(e).set_load_hook_for_testing([&] { gate.hook(); });
  std::string loaded;
  std::thread loader([&] { loaded = e.cmd("player.loadTrack", "{\"path\":\"" + second + "\"}"); });
  ASSERT_TRUE(gate.wait_entered());

  const json::Value status = parsed(e.cmd("player.status"));
  const json::Value state = e.state();
  const json::Value update = parsed(e.cmd("korvex.dsp.update", R"({"params":{"bpm":96}})"));
  const json::Value gain = parsed(e.cmd("player.setGain", R"({"gain":1.25})"));
  EXPECT_TRUE(gate.held_throughout()) << "commands waited for the decode";
  gate.release();
  loader.join();
  stop_audio = true;
  audio.join();

  EXPECT_EQ(member(status, "source").text, first);  // the old track until the new one is in
  EXPECT_EQ(member(status, "durationMs").u, 1000u);
  ASSERT_NE(state.find("telemetry"), nullptr);
  EXPECT_TRUE(member(state, "ok").boolean);
  EXPECT_EQ(*json::as_f32(*member(update, "params").find("bpm")), 96.0f);
  EXPECT_EQ(*json::as_f32(*gain.find("gain")), 1.25f);

  const json::Value after = parsed(loaded);
  ASSERT_NE(after.find("source"), nullptr) << loaded;
  EXPECT_EQ(member(after, "source").text, second);
  EXPECT_EQ(member(after, "durationMs").u, 2000u);
  EXPECT_EQ(member(after, "state").text, "stopped");
  EXPECT_EQ(*json::as_f32(*after.find("gain")), 1.25f);
  EXPECT_EQ(e.cmd("player.status"), loaded);
}

// A load issued while another still decodes wins: the older stops and says
// it was replaced; the track in place stays until the newest load succeeds.
TEST(PlayerLoad, ANewerLoadReplacesOneStillDecoding) {
  const std::string current = tone("current.wav", 48000, 1.0);
  const std::string older = tone("older.wav", 48000, 2.0);
  const std::string newer = tone("newer.wav", 22050, 3.0);
  struct Case {
    const char* what;
    std::string newer_path;
    bool newer_loads;
  };
  const Case cases[] = {
      {"newer file loads", newer, true},
      {"newer file fails", fixtures().path("missing.wav").string(), false},
  };
  for (const Case& c : cases) {
    Engine e;
    ASSERT_EQ(member(parsed(e.cmd("player.load", load_args(current))), "durationMs").u, 1000u);
    DecodeGate gate;
    engine_of(e).set_load_hook_for_testing([&] { gate.hook(); });
    std::string older_reply;
    std::thread loader([&] { older_reply = e.cmd("player.load", load_args(older)); });
    ASSERT_TRUE(gate.wait_entered()) << c.what;

    const json::Value newer_reply = parsed(e.cmd("player.load", load_args(c.newer_path)));
    EXPECT_TRUE(gate.held_throughout()) << c.what << ": the newer load waited for the older";
    gate.release();
    loader.join();

    EXPECT_EQ(older_reply, kReplaced) << c.what;
    const json::Value status = parsed(e.cmd("player.status"));
    if (c.newer_loads) {
      EXPECT_EQ(member(newer_reply, "durationMs").u, 3000u) << c.what;
      EXPECT_EQ(member(status, "source").text, c.newer_path) << c.what;
    } else {
      EXPECT_FALSE(member(newer_reply, "ok").boolean) << c.what;
      EXPECT_EQ(member(status, "source").text, current) << c.what;
      EXPECT_EQ(member(status, "durationMs").u, 1000u) << c.what;
    }
  }
}

// Longer than the embedder's limit: refused, naming the limit, whether the
// header says so, guesses from the bit rate, or lies; the track stays.
TEST(PlayerLoad, LongerThanTheLimitIsRefusedAndTheTrackKept) {
  Engine e;
  testing::ok_reply(e.cmd("player.load", load_args(tone("kept.wav", 48000, 1.0))));
  e.cmd("player.seek", R"({"positionMs":250})");
  const std::string before = e.cmd("player.status");

  const std::string flac3 = tone("three.flac", 48000, 3.0, "-c:a flac");
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::string path;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"stated in the header", 2, tone("three.wav", 48000, 3.0), "File nhạc dài quá giới hạn 2 giây"},
      {"header claiming one second", 2, flac_stating("lying.flac", flac3, 48000), "File nhạc dài quá giới hạn 2 giây"},
      {"guessed from the bit rate", 2, tone("noxing.mp3", 8000, 3.0, "-c:a libmp3lame -write_xing 0"),
       "File nhạc dài quá giới hạn 2 giây"},
      {"in minutes", 60, tone("long.wav", 8000, 61.0, "-c:a pcm_u8"), "File nhạc dài quá giới hạn 1 phút"},
      {"low rate, counted at 48 kHz", 2, tone("low.wav", 4000, 3.0), "File nhạc dài quá giới hạn 2 giây"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(korvex_mobile_set_limit(e.h, KORVEX_MOBILE_LIMIT_TRACK_SECONDS, c.limit), 0);
    const std::string reply = e.cmd("player.load", load_args(c.path));
    EXPECT_EQ(reply, R"({"error":")" + c.error + R"(","ok":false})") << c.what;
    EXPECT_EQ(e.cmd("player.status"), before) << c.what;
  }
  // Right at the limit still loads.
  ASSERT_EQ(korvex_mobile_set_limit(e.h, KORVEX_MOBILE_LIMIT_TRACK_SECONDS, 3), 0);
  EXPECT_EQ(member(testing::ok_reply(e.cmd("player.load", load_args(flac_stating("lying3.flac", flac3, 48000)))),
                   "durationMs").u,
            3000u);
}

// An hour of silence in 650 KB whose header claims one second: refused
// after a minute of decoding, never grown to the 1.4 GB the hour would take.
TEST(PlayerLoad, ARefusedDecodeStaysSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit does not mix with sanitizer shadow memory";
#endif
  const std::string hour = make_fixture("hour.flac", "-f lavfi -i anullsrc=r=8000:cl=mono -t 3600 -c:a flac");
  ASSERT_FALSE(hour.empty());
  const std::string lying = flac_stating("hour_lying.flac", hour, 8000);
  EXPECT_EXIT(
      {
        Engine e;
        korvex_mobile_set_limit(e.h, KORVEX_MOBILE_LIMIT_TRACK_SECONDS, 60);
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{512} << 20);
        setrlimit(RLIMIT_AS, &limit);
        const std::string reply = e.cmd("player.load", load_args(lying));
        std::_Exit(reply == R"({"error":"File nhạc dài quá giới hạn 1 phút","ok":false})" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex
