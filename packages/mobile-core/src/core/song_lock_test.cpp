// The loaded song's key and tempo: read at load from the title and the
// audio, locked into the live tracker and the autotune, and given back to
// live following on request.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "analysis/test_signals.hpp"
#include "core/engine.hpp"
#include "core/test_support.hpp"
#include "decoder/test_fixtures.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::Engine;
using testing::member;
using testing::parsed;

constexpr std::size_t kRate = 48000;

const fs::path& fixture_dir() { return test_files::fixtures().dir(); }

// A stereo float WAV of chords in `key` over a kick at `bpm`: the key and
// tempo the audio analysis must find. Written once per name.
std::string song(const std::string& name, int key, bool minor, double bpm, double seconds) {
  const fs::path path = fixture_dir() / name;
  if (fs::exists(path)) return path.string();
  const auto n = static_cast<std::size_t>(seconds * kRate);
  const std::vector<test::Chord> chords = {
      {key, minor}, {(key + 5) % 12, minor}, {(key + 7) % 12, false}, {key, minor}};
  std::vector<float> pad;
  test::add_progression(pad, 0, n, chords, 2.0, 0.5f);
  std::vector<float> kick;
  test::add_beats(kick, 0, n, bpm, 110.0, 0.7f);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(n * 8);
  f.write("RIFF", 4); u32(36 + data); f.write("WAVE", 4);
  f.write("fmt ", 4); u32(16); u16(3); u16(2); u32(kRate); u32(kRate * 8); u16(8); u16(32);
  f.write("data", 4); u32(data);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = pad[i], r = pad[i] + kick[i];
    f.write(reinterpret_cast<const char*>(&l), 4);
    f.write(reinterpret_cast<const char*>(&r), 4);
  }
  return path.string();
}

std::string load_args(const std::string& path, const std::string& title = {}) {
  std::string a = "{\"source\":\"" + path + "\"";
  if (!title.empty()) a += ",\"title\":\"" + title + "\"";
  return a + "}";
}

struct Studio {
  Engine e;
  MobileStudioEngine& engine() { return *reinterpret_cast<MobileStudioEngine*>(e.h); }
  const KorvexMasterProcessor& proc() { return engine().processor(); }
  // Blocks of the playing beat with a quiet voice.
  void play_blocks(std::size_t blocks) {
    std::vector<float> mic(256), l(256), r(256);
    for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.05f * std::sin(0.06f * static_cast<float>(i));
    for (std::size_t b = 0; b < blocks; ++b) korvex_mobile_process_realtime(e.h, mic.data(), l.data(), r.data(), 256);
  }
  json::Value telemetry() { return *e.state().find("telemetry"); }
  json::Value tracker() {
    const json::Value state = e.state();
    const json::Value* t = state.find("tracker");
    return t ? *t : json::Value{};
  }
  std::string tracker_mode() {
    const json::Value t = tracker();
    const json::Value* m = t.find("mode");
    return m ? m->text : "<none>";
  }
  std::string telemetry_key() { return member(telemetry(), "detected_key_name").text; }
  float telemetry_bpm() { return *json::as_f32(*telemetry().find("detected_bpm")); }
};

// A key and tempo from the title, or from the audio when the title has
// none, lock the tracker and the autotune from the first block on.
TEST(SongLock, TheLoadedSongLocksTrackerAndAutotune) {
  struct Case {
    const char* what;
    std::string path;
    std::string title;  // the load's "title" argument; empty: none
    std::string analysis;
    const char* key;
    std::uint64_t root;
    bool minor;
    float bpm;
  };
  const Case cases[] = {
      {"key and tempo in the file name", song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0), "",
       R"({"bpm":100,"bpm_source":"title","is_minor":true,"key_name":"Am","key_source":"title","method":"standard","scale_id":"A_Minor"})",
       "Am", 9, true, 100.0f},
      {"title argument over the file name", song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0),
       "Beat (Tone F#m) 128 BPM",
       R"({"bpm":128,"bpm_source":"title","is_minor":true,"key_name":"F#m","key_source":"title","method":"standard","scale_id":"F#_Minor"})",
       "F#m", 6, true, 128.0f},
      {"key in the title, tempo from the audio", song("Beat Tone G.wav", 6, true, 100.0, 20.0), "",
       R"({"bpm":100,"bpm_source":"audio","is_minor":false,"key_name":"G","key_source":"title","method":"standard","scale_id":"G_Major"})",
       "G", 7, false, 100.0f},
      {"no hints: the audio", song("Beat karaoke.wav", 6, true, 100.0, 20.0), "",
       R"({"bpm":100,"bpm_source":"audio","is_minor":true,"key_name":"F#m","key_source":"audio","method":"standard","scale_id":"F#_Minor"})",
       "F#m", 6, true, 100.0f},
      {"too short: the title alone", song("Intro [Dm] 90 bpm.wav", 7, false, 120.0, 1.0), "",
       R"({"bpm":90,"bpm_source":"title","is_minor":true,"key_name":"Dm","key_source":"title","method":"standard","scale_id":"D_Minor"})",
       "Dm", 2, true, 90.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Studio s;
    // The studio must leave its start-up key (D minor, 70) for the song's.
    const std::string reply = s.e.cmd("player.load", load_args(c.path, c.title));
    const json::Value loaded = parsed(reply);
    ASSERT_NE(loaded.find("analysis"), nullptr) << reply;
    EXPECT_EQ(json::to_text(*loaded.find("analysis")), c.analysis);
    EXPECT_EQ(s.e.cmd("player.status"), reply);
    s.e.cmd("player.play");
    s.play_blocks(1);
    EXPECT_EQ(s.telemetry_key(), c.key);
    EXPECT_EQ(s.telemetry_bpm(), c.bpm);
    const json::Value params = s.e.params();
    EXPECT_EQ(member(params, "root_key").u, c.root);
    EXPECT_EQ(member(params, "scale_is_minor").boolean, c.minor);
    EXPECT_EQ(*json::as_f32(*params.find("bpm")), c.bpm);
    EXPECT_EQ(json::to_text(s.tracker()), std::string(R"({"bpm":)") + json::to_text(*params.find("bpm")) +
                                              R"(,"key_name":")" + c.key + R"(","mode":"locked"})");
    // The autotune's key, and the tracker holding it while the song plays.
    EXPECT_EQ(s.proc().lead.tracked_key, c.root);
    EXPECT_EQ(s.proc().lead.tracked_minor, c.minor);
    s.play_blocks(400);
    EXPECT_TRUE(s.proc().tracker.locked);
    EXPECT_EQ(s.telemetry_key(), c.key);
    EXPECT_EQ(s.telemetry_bpm(), c.bpm);
  }
}

// Too short, no key in the title: nothing to lock to, the tracker follows.
TEST(SongLock, NoAnalysisLeavesTheTrackerFollowing) {
  Studio s;
  testing::ok_reply(s.e.cmd("player.load", load_args(song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0))));
  const std::string reply = s.e.cmd("player.load", load_args(song("Song 100bpm.wav", 2, false, 120.0, 1.0)));
  EXPECT_EQ(reply.rfind(R"({"analysis":null,"durationMs":1000,)", 0), 0u) << reply;
  s.play_blocks(1);
  EXPECT_FALSE(s.proc().tracker.locked);
  EXPECT_EQ(json::to_text(s.tracker()), R"({"bpm":null,"key_name":null,"mode":"following"})");
}

// Follow gives the key back to the live tracker, fresh, and stays chosen
// across loads until a lock; a lock takes the analysis or named values.
TEST(SongLock, FollowAndLockCommands) {
  Studio s;
  const std::string titled = song("Beat Tone Am.wav", 6, true, 100.0, 20.0);  // the audio says F#m
  testing::ok_reply(s.e.cmd("player.load", load_args(titled)));
  s.e.cmd("player.play");
  s.play_blocks(200);
  ASSERT_EQ(s.telemetry_key(), "Am");

  EXPECT_EQ(s.e.cmd("korvex.tracker.follow"),
            R"({"ok":true,"tracker":{"bpm":null,"key_name":null,"mode":"following"}})");
  s.play_blocks(1);
  EXPECT_FALSE(s.proc().tracker.locked);
  EXPECT_EQ(s.proc().tracker.mode, 0) << "a fresh tracker acquires again";
  s.play_blocks(6 * kRate / 256);  // the live tracker's own reading takes over
  EXPECT_NE(s.telemetry_key(), "Am");
  EXPECT_EQ(member(s.e.params(), "root_key").u, s.proc().tracker.reported_key);
  EXPECT_EQ(member(s.e.params(), "scale_is_minor").boolean, s.proc().tracker.reported_minor);

  // Still following after another load.
  testing::ok_reply(s.e.cmd("player.load", load_args(song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0))));
  s.play_blocks(1);
  EXPECT_FALSE(s.proc().tracker.locked);
  EXPECT_EQ(s.proc().tracker.mode, 0) << "each song starts the tracker afresh";
  EXPECT_EQ(s.tracker_mode(), "following");

  struct Step {
    const char* args;
    const char* tracker;
    const char* key;
    std::uint64_t root;
    float bpm;
  };
  const Step steps[] = {
      {"", R"({"bpm":100.0,"key_name":"Am","mode":"locked"})", "Am", 9, 100.0f},
      {R"({"key":"C#m","bpm":128})", R"({"bpm":128.0,"key_name":"C#m","mode":"locked"})", "C#m", 1, 128.0f},
      {R"({"key":"Bb"})", R"({"bpm":100.0,"key_name":"A#","mode":"locked"})", "A#", 10, 100.0f},
      {R"({"bpm":250})", R"({"bpm":200.0,"key_name":"Am","mode":"locked"})", "Am", 9, 200.0f},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.args);
    EXPECT_EQ(s.e.cmd("korvex.tracker.lock", st.args), std::string(R"({"ok":true,"tracker":)") + st.tracker + "}");
    s.play_blocks(1);
    EXPECT_TRUE(s.proc().tracker.locked);
    EXPECT_EQ(s.telemetry_key(), st.key);
    EXPECT_EQ(s.telemetry_bpm(), st.bpm);
    EXPECT_EQ(member(s.e.params(), "root_key").u, st.root);
  }
  // A lock ends the follow choice: the next song locks to its analysis.
  testing::ok_reply(s.e.cmd("player.load", load_args(titled)));
  s.play_blocks(1);
  EXPECT_TRUE(s.proc().tracker.locked);
  EXPECT_EQ(s.telemetry_key(), "Am");
}

// The beat's key shift moves the locked key, so the autotune corrects to
// the key the singer hears; the record keeps the song's own key.
TEST(SongLock, BeatKeyShiftMovesTheLockedKey) {
  Studio s;
  testing::ok_reply(s.e.cmd("player.load", load_args(song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0))));
  s.e.cmd("player.play");
  struct Case {
    int semitones;
    const char* key;
    std::size_t pitch_class;
  };
  const Case cases[] = {{2, "Bm", 11}, {-3, "F#m", 6}, {12, "Am", 9}, {0, "Am", 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semitones);
    s.e.cmd("player.setPitch", "{\"semitones\":" + std::to_string(c.semitones) + "}");
    s.play_blocks(200);
    EXPECT_EQ(s.telemetry_key(), c.key);
    EXPECT_EQ(s.proc().lead.tracked_key, c.pitch_class);
    EXPECT_TRUE(s.proc().lead.tracked_minor);
    EXPECT_EQ(member(s.e.params(), "root_key").u, 9u);
  }
}

// Every failed load keeps the track in place with its analysis and lock.
TEST(SongLock, FailedLoadsKeepTheTrackAndItsAnalysis) {
  Studio s;
  testing::ok_reply(s.e.cmd("player.load", load_args(song("Song - Tone Am - 100bpm.wav", 2, false, 120.0, 6.0))));
  const std::string before = s.e.cmd("player.status");
  const json::Value status = parsed(before);
  ASSERT_NE(status.find("analysis"), nullptr) << before;
  ASSERT_NE(member(status, "analysis").find("key_name"), nullptr) << before;
  const fs::path text = fixture_dir() / "Tone C#m 120bpm.wav";
  std::ofstream(text) << "not a sound file";
  const fs::path empty = fixture_dir() / "Tone Em.wav";
  {
    std::ofstream f(empty, std::ios::binary);
    const char header[] = "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xbb\0\0\0\xee\x02\0\x04\0\x10\0data\0\0\0\0";
    f.write(header, sizeof header - 1);
  }
  struct Case {
    const char* what;
    std::string path;
    std::uint64_t limit_seconds;
  };
  const Case cases[] = {
      {"missing", (fixture_dir() / "Tone Gm missing.wav").string(), 1800},
      {"not audio", text.string(), 1800},
      {"no samples", empty.string(), 1800},
      {"over the length limit", song("Tone Bm long.wav", 11, true, 100.0, 3.0), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(korvex_mobile_set_limit(s.e.h, KORVEX_MOBILE_LIMIT_TRACK_SECONDS, c.limit_seconds), 0);
    EXPECT_FALSE(member(parsed(s.e.cmd("player.load", load_args(c.path))), "ok").boolean);
    EXPECT_EQ(s.e.cmd("player.status"), before);
    s.play_blocks(1);
    EXPECT_EQ(s.telemetry_key(), "Am");
    EXPECT_EQ(s.tracker_mode(), "locked");
    EXPECT_EQ(s.e.cmd("korvex.tracker.lock"), R"({"ok":true,"tracker":{"bpm":100.0,"key_name":"Am","mode":"locked"}})");
  }
}

// "method" picks the whole-track analysis; standard stays the default, and
// an unknown method is refused before the current song is touched.
TEST(SongLock, LoadChoosesTheAnalysisMethod) {
  Studio s;
  const std::string path = song("Beat karaoke.wav", 6, true, 100.0, 20.0);
  auto load = [&](const std::string& method_json) {
    return s.e.cmd("player.load", "{\"source\":\"" + path + "\",\"method\":" + method_json + "}");
  };
  const json::Value refined = parsed(load(R"("refined")"));
  ASSERT_NE(refined.find("analysis"), nullptr);
  EXPECT_EQ(json::to_text(*refined.find("analysis")),
            R"({"bpm":100,"bpm_source":"audio","is_minor":true,"key_name":"F#m","key_source":"audio",)"
            R"("method":"refined","scale_id":"F#_Minor"})");
  const std::string standard = load(R"("standard")");
  EXPECT_EQ(standard, s.e.cmd("player.load", load_args(path)));
  EXPECT_EQ(load("null"), standard);
  EXPECT_NE(standard.find(R"("method":"standard")"), std::string::npos) << standard;
  for (const char* bad : {R"("fast")", R"("Refined")", R"("")", "3", "true"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(load(bad), R"x({"error":"Phương pháp phân tích không hợp lệ (standard, refined)","ok":false})x");
    EXPECT_EQ(s.e.cmd("player.status"), standard);
  }
}

TEST(SongLock, UnreadableKeysAndTempiAreRefused) {
  Studio s;
  s.e.cmd("korvex.tracker.lock", R"({"key":"Em","bpm":90})");
  const std::string state = s.e.cmd("audio.getState");
  struct Case {
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"key":"H"})", "Không đọc được tên tông nhạc"},
      {R"({"key":"c#m"})", "Không đọc được tên tông nhạc"},
      {R"({"key":"Cm7"})", "Không đọc được tên tông nhạc"},
      {R"({"key":"Tone Am"})", "Không đọc được tên tông nhạc"},
      {R"({"key":""})", "Không đọc được tên tông nhạc"},
      {R"({"key":9})", "Không đọc được tên tông nhạc"},
      {R"({"key":"Am","bpm":"fast"})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":0})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":-90})", "Nhịp độ (bpm) không hợp lệ"},
      // Out of any song's range, whether or not a float holds it.
      {R"({"key":"Am","bpm":3.4e38})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":1e-38})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":1e39})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":19.9})", "Nhịp độ (bpm) không hợp lệ"},
      {R"({"key":"Am","bpm":400.5})", "Nhịp độ (bpm) không hợp lệ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(s.e.cmd("korvex.tracker.lock", c.args), std::string(R"({"error":")") + c.error + R"(","ok":false})");
    EXPECT_EQ(s.e.cmd("audio.getState"), state);
  }
  // The names the page writes, flats and scale ids included.
  const std::pair<const char*, const char*> accepted[] = {
      {"C#m", "C#m"}, {"Db", "C#"}, {"Ebm", "D#m"}, {"A_Minor", "Am"}, {"F_Major", "F"}, {" G ", "G"}, {"Cb", "B"}};
  for (const auto& [given, name] : accepted) {
    const json::Value reply = parsed(s.e.cmd("korvex.tracker.lock", std::string("{\"key\":\"") + given + "\"}"));
    ASSERT_NE(reply.find("tracker"), nullptr) << given;
    EXPECT_EQ(member(member(reply, "tracker"), "key_name").text, name) << given;
  }
}

}  // namespace
}  // namespace korvex
