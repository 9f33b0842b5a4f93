#include "studio_services.hpp"

#include "decoder/beat_decoder.hpp"
#include "song_analysis.hpp"
#include "studio_test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using studio_test::TempFolder;
using studio_test::write_file;

// A song file here is text: "title|artist|milliseconds"; "unreadable" fails.
std::optional<MediaInfo> fake_probe(const std::string& path, std::string& error) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind("unreadable", 0) == 0) {
    error = "not an audio file";
    return std::nullopt;
  }
  MediaInfo info;
  const auto a = text.find('|');
  const auto b = text.find('|', a + 1);
  info.title = text.substr(0, a);
  info.artist = text.substr(a + 1, b - a - 1);
  info.duration_ms = std::stoll(text.substr(b + 1));
  return info;
}

// Key from the title's last word, tempo 100: enough to see it stored.
std::optional<SongKeyTempo> fake_analyse(const std::string&, const std::string& title, std::string&,
                                         const std::function<bool()>&) {
  SongKeyTempo r;
  r.key_name = title.substr(title.rfind(' ') + 1);
  r.key_source = "audio";
  r.bpm = 100.0;
  r.bpm_source = "audio";
  return r;
}

StudioServices::Options options(const TempFolder& t) {
  StudioServices::Options o;
  o.db_path = (t.path() / "data" / "library.sqlite3").string();
  o.probe = fake_probe;
  o.analyse = fake_analyse;
  o.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  return o;
}

std::string error_code(const json& reply) {
  if (reply.value("ok", false)) return "";
  return reply["error"].value("code", "?");
}

TEST(StudioServices, LibraryFilledFromAFolderWithKeyAndTempoFromTheBackground) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "one.mp3", "Quiet Night Am|Lan|180000");
  write_file(songs / "sub" / "two.flac", "Bright Day C|Minh|200000");
  write_file(songs / "broken.mp3", "unreadable");
  write_file(songs / "notes.txt", "Not a song|x|1");
  StudioServices services(options(t));

  const json added = services.run("library.addFolder", {{"path", songs.string()}});
  ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
  EXPECT_EQ(added["scan"]["added"], 3);
  EXPECT_EQ(added["scan"]["unreadable"], 1);
  services.wait_for_analysis_idle();

  const json found = services.run("library.search", {{"query", "night"}});
  ASSERT_EQ(found["songs"].size(), 1u) << found.dump();
  const json& s = found["songs"][0];
  EXPECT_EQ(s["path"], (songs / "one.mp3").string());
  EXPECT_EQ(s["artist"], "Lan");
  EXPECT_EQ(s["durationMs"], 180000);
  EXPECT_EQ(s["key_name"], "Am");
  EXPECT_EQ(s["bpm"], 100.0);
  EXPECT_EQ(s["key_source"], "audio");

  // The unreadable file is listed with its reason.
  const json all = services.run("library.search", json::object());
  ASSERT_EQ(all["songs"].size(), 3u);
  bool listed = false;
  for (const json& song : all["songs"]) {
    if (song["path"] == (songs / "broken.mp3").string()) listed = song["error"] == "not an audio file";
  }
  EXPECT_TRUE(listed) << all.dump();

  EXPECT_TRUE(services.run("library.markSung", {{"path", (songs / "sub" / "two.flac").string()}})["ok"]);
  const json recent = services.run("library.search", {{"recent", true}});
  ASSERT_EQ(recent["songs"].size(), 1u);
  EXPECT_EQ(recent["songs"][0]["timesSung"], 1);
  EXPECT_EQ(recent["songs"][0]["lastSungMs"], 1'700'000'000'000);
}

TEST(StudioServices, LyricsBesideTheBeatWithTheSingersOffset) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "in-library.mp3", "Song A|x|1000");
  write_file(songs / "in-library.lrc", "[00:01.00]first line\n");
  write_file(t.path() / "loose" / "beat.wav", "Loose|x|1000");
  write_file(t.path() / "loose" / "beat.LRC", "[00:02.00]loose line\n");
  write_file(t.path() / "picked.lrc", "[00:03.00]picked\n");
  write_file(t.path() / "latin1.lrc", std::string("[00:01.00]caf\xe9\n"));
  {
    StudioServices services(options(t));
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"]);
    const std::string lib_beat = (songs / "in-library.mp3").string();
    const std::string loose_beat = (t.path() / "loose" / "beat.wav").string();
    EXPECT_TRUE(services.run("library.setLyricsOffset", {{"path", lib_beat}, {"offsetMs", 250}})["ok"]);
    EXPECT_TRUE(services.run("library.setLyricsOffset", {{"path", loose_beat}, {"offsetMs", -300}})["ok"]);

    const json a = services.run("lyrics.find", {{"beatPath", lib_beat}});
    EXPECT_EQ(a["path"], (songs / "in-library.lrc").string());
    EXPECT_EQ(a["text"], "[00:01.00]first line\n");
    EXPECT_EQ(a["offsetMs"], 250.0);
    const json b = services.run("lyrics.find", {{"beatPath", loose_beat}});
    EXPECT_EQ(b["path"], (t.path() / "loose" / "beat.LRC").string());
    EXPECT_EQ(b["offsetMs"], -300.0);
    const json none = services.run("lyrics.find", {{"beatPath", (t.path() / "nothing.mp3").string()}});
    EXPECT_TRUE(none["ok"].get<bool>());
    EXPECT_TRUE(none["path"].is_null());
    const json picked =
        services.run("lyrics.read", {{"path", (t.path() / "picked.lrc").string()}, {"beatPath", loose_beat}});
    EXPECT_EQ(picked["text"], "[00:03.00]picked\n");
    EXPECT_EQ(picked["offsetMs"], -300.0);
    EXPECT_EQ(error_code(services.run("lyrics.read", {{"path", (t.path() / "latin1.lrc").string()}})),
              "invalid_request");
    EXPECT_EQ(error_code(services.run("lyrics.read", {{"path", (t.path() / "gone.lrc").string()}})), "not_found");
  }
  // Offsets stay between launches.
  StudioServices again(options(t));
  EXPECT_EQ(again.run("lyrics.find", {{"beatPath", (t.path() / "loose" / "beat.wav").string()}})["offsetMs"],
            -300.0);
}

TEST(StudioServices, SettingsPresetsAndTakesStayBetweenLaunches) {
  TempFolder t;
  const fs::path take = t.path() / "takes" / "take-1.wav";
  write_file(take, "RIFF");
  std::int64_t id = 0;
  {
    StudioServices services(options(t));
    EXPECT_TRUE(services.run("settings.set", {{"name", "monitor"}, {"value", {{"on", true}, {"gain", 0.8}}}})["ok"]);
    EXPECT_TRUE(services.run("presets.save", {{"name", "Mine"}, {"settings", {{"reverb", "hall"}}}})["ok"]);
    const json added = services.run("take.add", {{"path", take.string()}, {"durationMs", 61000}, {"keyShift", -2}});
    ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();
    id = added["id"].get<std::int64_t>();
    EXPECT_TRUE(services.run("take.rename", {{"id", id}, {"name", "Best one"}})["ok"]);
  }
  StudioServices services(options(t));
  const json monitor = services.run("settings.get", {{"name", "monitor"}});
  EXPECT_EQ(monitor["value"], json({{"on", true}, {"gain", 0.8}}));
  EXPECT_TRUE(services.run("settings.get", {{"name", "never-set"}})["value"].is_null());
  const json presets = services.run("presets.list", json::object());
  ASSERT_EQ(presets["presets"].size(), 1u);
  EXPECT_EQ(presets["presets"][0]["settings"]["reverb"], "hall");
  const json takes = services.run("takes.list", json::object());
  ASSERT_EQ(takes["takes"].size(), 1u);
  EXPECT_EQ(takes["takes"][0]["name"], "Best one");
  EXPECT_EQ(takes["takes"][0]["keyShift"], -2);
  EXPECT_EQ(takes["takes"][0]["durationMs"], 61000);

  EXPECT_TRUE(services.run("take.delete", {{"id", id}})["ok"]);
  EXPECT_FALSE(fs::exists(take));
  EXPECT_TRUE(services.run("takes.list", json::object())["takes"].empty());
  EXPECT_EQ(error_code(services.run("take.delete", {{"id", id}})), "not_found");
}

TEST(StudioServices, BadRequestsAreRefusedWithTheirReason) {
  TempFolder t;
  StudioServices services(options(t));
  struct Case {
    const char* operation;
    json args;
    const char* code;
  };
  const Case cases[] = {
      {"library.addFolder", json::object(), "invalid_request"},
      {"library.addFolder", {{"path", "relative/folder"}}, "invalid_request"},
      {"library.addFolder", {{"path", (t.path() / "missing").string()}}, "invalid_request"},
      {"library.search", {{"sort", "colour"}}, "invalid_request"},
      {"library.search", {{"limit", 0}}, "invalid_request"},
      {"library.setFavourite", {{"path", "/not/in/library.mp3"}}, "not_found"},
      {"library.setKeyTempo", {{"path", "/x.mp3"}, {"bpm", 9000}}, "invalid_request"},
      {"library.setLyricsOffset", {{"path", "/x.mp3"}, {"offsetMs", "late"}}, "invalid_request"},
      {"take.rename", {{"id", "seven"}, {"name", "x"}}, "invalid_request"},
      {"take.export", {{"source", "/a.wav"}, {"format", "aiff"}, {"output", "/b.aiff"}}, "invalid_request"},
      {"take.export", {{"source", (t.path() / "none.wav").string()}, {"format", "mp3"},
                       {"output", (t.path() / "none.mp3").string()}}, "export_failed"},
      {"presets.save", {{"name", "x"}, {"settings", 3}}, "invalid_request"},
      {"settings.set", {{"name", "x"}}, "invalid_request"},
      {"library.dance", json::object(), "unknown_operation"},
      // Numbers are checked before they are cast.
      {"take.add", {{"path", "/t/a.wav"}, {"durationMs", 1e300}}, "invalid_request"},
      {"take.add", {{"path", "/t/a.wav"}, {"durationMs", -1}}, "invalid_request"},
      {"take.add", {{"path", "/t/a.wav"}, {"keyShift", 1e10}}, "invalid_request"},
      {"take.add", {{"path", "/t/a.wav"}, {"keyShift", -13}}, "invalid_request"},
      {"take.add", {{"path", "/t/a.wav"}, {"keyShift", 2.5}}, "invalid_request"},
      {"take.rename", {{"id", std::uint64_t{18446744073709551615u}}, {"name", "x"}}, "invalid_request"},
  };
  for (const Case& c : cases) {
    const json reply = services.run(c.operation, c.args);
    EXPECT_EQ(error_code(reply), c.code) << c.operation << " " << c.args.dump() << " -> " << reply.dump();
    EXPECT_TRUE(reply["error"]["message"].is_string());
  }
  EXPECT_TRUE(StudioServices::handles("library.search"));
  EXPECT_TRUE(StudioServices::handles("take.export"));
  EXPECT_FALSE(StudioServices::handles("player.load"));
  EXPECT_FALSE(StudioServices::handles("libraryx"));
}

// A slow analysis never holds up the singer's commands, and closing the
// studio stops it between two polls instead of waiting for the song.
TEST(StudioServices, AnalysisRunsBesideTheCommandsAndStopsAtShutdown) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "slow.mp3", "Slow C|x|1000");
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> saw_stop{false};
  StudioServices::Options o = options(t);
  o.analyse = [&](const std::string&, const std::string&, std::string& error, const std::function<bool()>& stop)
      -> std::optional<SongKeyTempo> {
    {
      std::lock_guard<std::mutex> lock(m);
      started = true;
    }
    cv.notify_all();
    while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    saw_stop = true;
    error = "stopped";
    return std::nullopt;
  };
  {
    StudioServices services(o);
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"]);
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return started; });
    }
    // The analysis is mid-song; commands still answer.
    const json found = services.run("library.search", json::object());
    ASSERT_EQ(found["songs"].size(), 1u);
    EXPECT_FALSE(found["songs"][0]["analysed"].get<bool>());
    EXPECT_TRUE(services.run("settings.set", {{"name", "a"}, {"value", 1}})["ok"]);
  }
  EXPECT_TRUE(saw_stop.load());
}

// Closing the studio at any moment of the analysis ends its threads: the
// analysis may be waiting on the worker for its next song just then.
TEST(StudioServices, ClosesAtAnyMomentOfTheAnalysis) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  for (int i = 0; i < 20; ++i) write_file(songs / ("s" + std::to_string(i) + ".mp3"), "Song " + std::to_string(i) + " C|x|1000");
  {
    StudioServices services(options(t));
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"]);
  }
  for (int round = 0; round < 200; ++round) {
    // Each launch rescans, finds the songs changed, and analyses again.
    for (int i = 0; i < 20; i += 7) {
      const fs::path p = songs / ("s" + std::to_string(i) + ".mp3");
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
    }
    StudioServices services(options(t));
    if (round % 2 == 0) services.run("library.status", json::object());
  }
  StudioServices services(options(t));
  services.wait_for_analysis_idle();
  const json all = services.run("library.search", json::object());
  ASSERT_EQ(all["songs"].size(), 20u);
  for (const json& s : all["songs"]) EXPECT_TRUE(s["analysed"].get<bool>()) << s.dump();
}

// {"a": {"a": ... }} nested `depth` levels under the arguments.
json nested_args(int depth) {
  json args = json::object();
  for (int i = 0; i < depth; ++i) {
    json outer = json::object();
    outer["a"] = std::move(args);
    args = std::move(outer);
  }
  return args;
}

// Arguments nested 450,000 deep (under a megabyte as text) are refused
// before anything copies them, which would recurse once per level.
TEST(StudioServices, DeepArgumentsAreRefusedBeforeAnyCopy) {
  TempFolder t;
  StudioServices services(options(t));
  const json reply = services.run("library.status", nested_args(450000));
  EXPECT_EQ(error_code(reply), "invalid_request") << reply.dump().substr(0, 200);
  EXPECT_TRUE(services.run("library.status", nested_args(100))["ok"].get<bool>());
}

// An export runs on its own thread: the library and settings answer while
// it works, with the player's length limit and a way to stop it.
TEST(StudioServices, ExportsRunBesideTheLibraryAndSettings) {
  TempFolder t;
  std::promise<void> settings_answered;
  std::future<void> answered = settings_answered.get_future();
  std::uint64_t limit = 0;
  bool saw_settings = false;
  StudioServices::Options o = options(t);
  o.exporter = [&](const std::string&, ExportFormat, const std::string&, std::string&, const ExportControl& control) {
    limit = control.max_seconds;
    // Gives up only if the settings command never comes (it queued behind).
    saw_settings = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return true;
  };
  StudioServices services(o);
  std::promise<json> exported;
  services.submit("take.export",
                  {{"source", (t.path() / "a.wav").string()}, {"format", "mp3"}, {"output", (t.path() / "a.mp3").string()}},
                  [&](const json& r) { exported.set_value(r); });
  EXPECT_TRUE(services.run("settings.set", {{"name", "x"}, {"value", 1}})["ok"].get<bool>());
  EXPECT_TRUE(services.run("library.search", json::object())["ok"].get<bool>());
  settings_answered.set_value();
  const json reply = exported.get_future().get();
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(saw_settings);
  EXPECT_EQ(limit, kMaxTrackSeconds);
}

// Closing the services (the studio on SIGINT or SIGTERM) cancels a running
// export instead of waiting for it; its reply says so.
TEST(StudioServices, ClosingCancelsARunningExport) {
  TempFolder t;
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  StudioServices::Options o = options(t);
  o.exporter = [&](const std::string&, ExportFormat, const std::string&, std::string& error,
                   const ExportControl& control) {
    started.set_value();
    // Gives up only if no stop ever comes (closing waited for the export).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!control.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_stop = control.stop_requested();
    error = "the export was cancelled";
    return false;
  };
  json reply;
  {
    StudioServices services(o);
    services.submit("take.export",
                    {{"source", (t.path() / "a.wav").string()}, {"format", "mp3"},
                     {"output", (t.path() / "a.mp3").string()}},
                    [&](const json& r) { reply = r; });
    started.get_future().wait();
  }
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(error_code(reply), "cancelled") << reply.dump();
}

// A song longer than the player takes stays listed with the reason, and
// the next launch does not analyse it again.
TEST(StudioServices, ASongTooLongToAnalyseIsListedWithItsReasonOnce) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  fs::create_directories(songs);
  studio_test::write_silent_wav((songs / "silence.wav").string(), 31 * 60);
  int analyses = 0;
  StudioServices::Options o = options(t);
  o.probe = {};  // the real ones
  o.analyse = [&](const std::string& path, const std::string& title, std::string& error,
                  const std::function<bool()>& stop) {
    ++analyses;
    return analyse_song_file(path, title, error, stop);
  };
  {
    StudioServices services(o);
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"].get<bool>());
    services.wait_for_analysis_idle();
    const json all = services.run("library.search", json::object());
    ASSERT_EQ(all["songs"].size(), 1u) << all.dump();
    EXPECT_EQ(all["songs"][0]["error"], too_long_message(kMaxTrackSeconds)) << all.dump();
    EXPECT_FALSE(all["songs"][0]["analysed"].get<bool>());
  }
  EXPECT_EQ(analyses, 1);
  {
    StudioServices services(o);
    services.wait_for_analysis_idle();
    EXPECT_EQ(services.run("library.search", json::object())["songs"].size(), 1u);
  }
  EXPECT_EQ(analyses, 1);
}

TEST(StudioServices, DefaultDatabaseFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old != nullptr ? old : "";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(StudioServices::default_db_path(), "/data/home/zantaro-studio/library.sqlite3");
  // A relative value is not a base folder.
  setenv("XDG_DATA_HOME", "rel", 1);
  setenv("HOME", "/home/singer", 1);
  EXPECT_EQ(StudioServices::default_db_path(), "/home/singer/.local/share/zantaro-studio/library.sqlite3");
  if (old != nullptr) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace korvex
