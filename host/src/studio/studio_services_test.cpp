/*
 * Drives StudioServices through run() and submit() against a database in each test's own temporary
 * folder, with the fake probe and analyser from options(), so a song file can be a line of text.
 * Each test writes its files first, then opens the services, sends JSON commands and checks either
 * reply fields or the error code. Several tests open a second StudioServices on the same folder to
 * see what survives a relaunch. Others swap in an analyser or exporter that blocks, to show that
 * the three threads work apart and that destruction stops them. Commands are sent as Origin::Page
 * or Origin::Terminal to check which paths each may reach.
 */
#include "studio_services.hpp"

#include "decoder/beat_decoder.hpp"
#include "song_analysis.hpp"
#include "studio_test_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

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
  // rfind with position 0 only matches at the very start, so this is a prefix test.
  if (text.rfind("unreadable", 0) == 0) {
    error = "not an audio file";
    return std::nullopt;
  }
  MediaInfo info;
  // Splits at the first two bars: "Quiet Night Am|Lan|180000" gives the title "Quiet Night Am",
  // the artist from a + 1 with length b - a - 1, which is "Lan", and a duration of 180000 ms.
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
  // Takes what follows the last space: "Quiet Night Am" gives "Am". With no space, rfind returns
  // npos and npos + 1 wraps to 0, so the whole title is used.
  r.key_name = title.substr(title.rfind(' ') + 1);
  r.key_source = "audio";
  r.bpm = 100.0;
  r.bpm_source = "audio";
  return r;
}

// The database sits under data/ in the test's folder, so every test starts with an empty library
// unless it reopens the same folder. No exporter is set, so exports use the real one.
StudioServices::Options options(const TempFolder& t) {
  StudioServices::Options o;
  o.db_path = (t.path() / "data" / "library.sqlite3").string();
  o.probe = fake_probe;
  o.analyse = fake_analyse;
  // A fixed clock lets lastSungMs be compared with 1'700'000'000'000 exactly.
  o.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  return o;
}

// Returns "" for a successful reply, so the case tables can use "" to mean ok. Returns "?" when an
// error carries no code.
std::string error_code(const json& reply) {
  if (reply.value("ok", false)) return "";
  return reply["error"].value("code", "?");
}

// Of the four files, notes.txt is not taken at all. broken.mp3 counts among the 3 added and also
// as the 1 unreadable, which is why the full search below lists 3 songs.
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
  // Key and tempo come from the analysis thread, so without this wait key_name and bpm could still
  // be empty when the search runs.
  services.wait_for_analysis_idle();

  // "night" finds "Quiet Night Am", so the query match ignores letter case.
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

  // After one markSung, the recent search returns only that song, with timesSung 1 and lastSungMs
  // equal to the fixed clock.
  EXPECT_TRUE(services.run("library.markSung", {{"path", (songs / "sub" / "two.flac").string()}})["ok"]);
  const json recent = services.run("library.search", {{"recent", true}});
  ASSERT_EQ(recent["songs"].size(), 1u);
  EXPECT_EQ(recent["songs"][0]["timesSung"], 1);
  EXPECT_EQ(recent["songs"][0]["lastSungMs"], 1'700'000'000'000);
}

// Lyrics are found beside the beat both inside a library folder and in a loose folder, where the
// extension is ".LRC" in capitals. The offset is stored per beat path, including a beat that was
// never added to the library.
TEST(StudioServices, LyricsBesideTheBeatWithTheSingersOffset) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "in-library.mp3", "Song A|x|1000");
  write_file(songs / "in-library.lrc", "[00:01.00]first line\n");
  write_file(t.path() / "loose" / "beat.wav", "Loose|x|1000");
  write_file(t.path() / "loose" / "beat.LRC", "[00:02.00]loose line\n");
  write_file(t.path() / "picked.lrc", "[00:03.00]picked\n");
  // A single byte that is not valid UTF-8 by itself. The read further down expects it to come back
  // as "é".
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
    // The offset comes back as a number equal to 250.0, whatever integer was sent.
    EXPECT_EQ(a["offsetMs"], 250.0);
    const json b = services.run("lyrics.find", {{"beatPath", loose_beat}});
    EXPECT_EQ(b["path"], (t.path() / "loose" / "beat.LRC").string());
    EXPECT_EQ(b["offsetMs"], -300.0);
    // Finding no lyrics is not an error: the reply is ok with a null path.
    const json none = services.run("lyrics.find", {{"beatPath", (t.path() / "nothing.mp3").string()}});
    EXPECT_TRUE(none["ok"].get<bool>());
    EXPECT_TRUE(none["path"].is_null());
    // Reading a picked file with a beatPath returns that file's text but the offset stored for the
    // beat.
    const json picked =
        services.run("lyrics.read", {{"path", (t.path() / "picked.lrc").string()}, {"beatPath", loose_beat}});
    EXPECT_EQ(picked["text"], "[00:03.00]picked\n");
    EXPECT_EQ(picked["offsetMs"], -300.0);
    EXPECT_EQ(services.run("lyrics.read", {{"path", (t.path() / "latin1.lrc").string()}})["text"],
              "[00:01.00]caf\u00e9\n");
    // A missing lyrics file gives not_found rather than invalid_request.
    EXPECT_EQ(error_code(services.run("lyrics.read", {{"path", (t.path() / "gone.lrc").string()}})), "not_found");
  }
  // Offsets stay between launches.
  StudioServices again(options(t));
  EXPECT_EQ(again.run("lyrics.find", {{"beatPath", (t.path() / "loose" / "beat.wav").string()}})["offsetMs"],
            -300.0);
}

// Settings hold any JSON value and presets any settings object. Both come back after a relaunch,
// as does a take's name, key shift and length.
TEST(StudioServices, SettingsPresetsAndTakesStayBetweenLaunches) {
  TempFolder t;
  const fs::path take = t.path() / "takes" / "take-1.wav";
  write_file(take, "RIFF");
  std::int64_t id = 0;
  {
    StudioServices services(options(t));
    EXPECT_TRUE(services.run("settings.set", {{"name", "monitor"}, {"value", {{"on", true}, {"gain", 0.8}}}})["ok"]);
    EXPECT_TRUE(services.run("presets.save", {{"name", "Mine"}, {"settings", {{"reverb", "hall"}}}})["ok"]);
    // Written by the studio (the save dialog's file), so it may go with its take.
    const std::string file = services.grants().grant(take.string(), PathGrants::Kind::File, true);
    const json added = services.run("take.add", {{"path", file}, {"durationMs", 61000}, {"keyShift", -2}});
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

  // The file is removed because it was granted as made by the studio. A second delete of the same
  // id finds no row and gives not_found.
  EXPECT_TRUE(services.run("take.delete", {{"id", id}})["ok"]);
  EXPECT_FALSE(fs::exists(take));
  EXPECT_TRUE(services.run("takes.list", json::object())["takes"].empty());
  EXPECT_EQ(error_code(services.run("take.delete", {{"id", id}})), "not_found");
}

// Each malformed command must be refused with its own code and a text message, never run partly.
TEST(StudioServices, BadRequestsAreRefusedWithTheirReason) {
  TempFolder t;
  StudioServices services(options(t));
  struct Case {
    const char* operation;
    json args;
    const char* code;
  };
  // Covered here: a missing, relative or absent folder; an unknown sort and a zero limit; a bpm or
  // offset of the wrong size or type; a non-numeric id; an unknown format; a missing source for
  // export; non-object settings; a setting with no value; an unknown operation. The take.add and
  // take.rename rows send values that would overflow or truncate if cast before checking: 1e300,
  // -1, 1e10, -13, 2.5 and the largest uint64.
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
  // The operation and arguments are streamed into the failure message so a failing row can be told
  // apart.
  for (const Case& c : cases) {
    const json reply = services.run(c.operation, c.args);
    EXPECT_EQ(error_code(reply), c.code) << c.operation << " " << c.args.dump() << " -> " << reply.dump();
    EXPECT_TRUE(reply["error"]["message"].is_string());
  }
  // "libraryx" is refused although it begins with "library", so handles needs the dot after the
  // prefix.
  EXPECT_TRUE(StudioServices::handles("library.search"));
  EXPECT_TRUE(StudioServices::handles("take.export"));
  EXPECT_FALSE(StudioServices::handles("player.load"));
  EXPECT_FALSE(StudioServices::handles("libraryx"));
}

// A slow analysis never holds up the singer's commands, and closing the
// studio stops it between two polls instead of waiting for the song.
TEST(StudioServices, AnalysisRunsBesideTheCommandsAndStopsAtShutdown) {
  // A blocking analyser shows that commands go on answering mid-song and that closing stops the
  // analysis without waiting.
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "slow.mp3", "Slow C|x|1000");
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> saw_stop{false};
  // This analyser signals once it starts, then polls stop() every 2 ms. It only returns after a
  // stop, with the error "stopped" and no result.
  StudioServices::Options o = options(t);
  o.analyse = [&](const std::string&, const std::string&, std::string& error, const std::function<bool()>& stop)
      -> std::optional<SongKeyTempo> {
    {
      std::lock_guard<std::mutex> lock(m);
      started = true;
    }
    // The flag is set under the lock and the notify comes after it is released. The waiter's
    // predicate then sees started even if the notify arrives first.
    cv.notify_all();
    while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    saw_stop = true;
    error = "stopped";
    return std::nullopt;
  };
  {
    // The scope ends the services before saw_stop is checked, so the destructor's cancel is what
    // the analyser must see.
    StudioServices services(o);
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"]);
    {
      std::unique_lock<std::mutex> lock(m);
      // The commands below are sent only once the analyser is inside the song, so they really
      // overlap it.
      cv.wait(lock, [&] { return started; });
    }
    // The analysis is mid-song; commands still answer.
    const json found = services.run("library.search", json::object());
    ASSERT_EQ(found["songs"].size(), 1u);
    // The song is listed but not yet marked analysed, because its analysis is still running.
    EXPECT_FALSE(found["songs"][0]["analysed"].get<bool>());
    EXPECT_TRUE(services.run("settings.set", {{"name", "a"}, {"value", 1}})["ok"]);
  }
  // True only if the destructor's cancel reached the stop() callback. Otherwise the analyser would
  // still be looping and the destructor would not return.
  EXPECT_TRUE(saw_stop.load());
}

// Closing the studio at any moment of the analysis ends its threads: the
// analysis may be waiting on the worker for its next song just then.
TEST(StudioServices, ClosesAtAnyMomentOfTheAnalysis) {
  // The first launch adds 20 songs. Each of the 200 later launches is closed after a different
  // amount of analysis work.
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  for (int i = 0; i < 20; ++i) write_file(songs / ("s" + std::to_string(i) + ".mp3"), "Song " + std::to_string(i) + " C|x|1000");
  {
    StudioServices services(options(t));
    ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"]);
  }
  // Half of the rounds send a status command before closing, which shifts the moment of
  // destruction against the analysis thread.
  for (int round = 0; round < 200; ++round) {
    // Each launch rescans, finds the songs changed, and analyses again.
    for (int i = 0; i < 20; i += 7) {
      const fs::path p = songs / ("s" + std::to_string(i) + ".mp3");
      // Moving the write time of s0, s7 and s14 forward by one second makes each launch's scan see
      // them as changed and queue them for analysis again.
      fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1));
    }
    StudioServices services(options(t));
    if (round % 2 == 0) services.run("library.status", json::object());
  }
  StudioServices services(options(t));
  // A final launch that runs to idle must leave all 20 songs analysed, however the earlier
  // launches were cut off.
  services.wait_for_analysis_idle();
  const json all = services.run("library.search", json::object());
  ASSERT_EQ(all["songs"].size(), 20u);
  for (const json& s : all["songs"]) EXPECT_TRUE(s["analysed"].get<bool>()) << s.dump();
}

// A file name that is not UTF-8 is stored as bytes, shown with U+FFFD, and
// reached again through the id handed out with it.
TEST(StudioServices, NameThatIsNotUtf8IsListedAndReachedByItsId) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  // The bytes in the file name are not valid UTF-8, so the name can only be carried by an id.
  const fs::path odd = songs / "caf\xe9 \xff.mp3";  // Latin-1 bytes
  write_file(odd, "Cafe|x|1000");
  write_file(songs / "caf\xe9 \xff.lrc", "[00:01.00]la\n");
  StudioServices services(options(t));
  const json added = services.run("library.addFolder", {{"path", songs.string()}});
  ASSERT_TRUE(added["ok"].get<bool>()) << added.dump();

  // Sent as Page, so the reply hands out an id for the song alongside its shown path.
  const json found = services.run("library.search", json::object(), StudioServices::Origin::Page);
  std::string text;
  // nlohmann::json's dump() throws on invalid UTF-8 by default, so this shows that every string in
  // the reply is valid text.
  ASSERT_NO_THROW(text = found.dump());
  ASSERT_EQ(found["songs"].size(), 1u) << text;
  const json& song = found["songs"][0];
  // Each invalid byte is shown as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(song["path"], (songs / "caf\xEF\xBF\xBD \xEF\xBF\xBD.mp3").string());
  ASSERT_TRUE(song["id"].is_string());

  // The id carries the real bytes: the row and the lyrics beside it are found.
  const json id = song["id"];
  // A Page command may pass the id wherever a path is expected. The sung count lands on the row
  // with the real bytes.
  EXPECT_TRUE(services.run("library.markSung", {{"path", id}}, StudioServices::Origin::Page)["ok"].get<bool>());
  // The default Terminal origin also accepts the id.
  EXPECT_EQ(services.run("library.song", {{"path", id}})["song"]["timesSung"], 1);
  const json lyrics = services.run("lyrics.find", {{"beatPath", id}}, StudioServices::Origin::Page);
  EXPECT_EQ(lyrics["text"], "[00:01.00]la\n") << lyrics.dump();
  EXPECT_NO_THROW(lyrics.dump());
  // Folders, scans and errors that name it are valid text too.
  EXPECT_NO_THROW(services.run("library.scan", json::object()).dump());
  // This lyrics file does not exist. The error that names its non-UTF-8 path must still dump as
  // valid text.
  EXPECT_NO_THROW(services.run("lyrics.read", {{"path", (songs / "caf\xe9.lrc").string()}}).dump());
}

// The page reaches only what the singer chose (by id) or what lies inside a
// library folder; the terminal's user may name any path. A NUL never cuts a
// name, and only regular files of the right kind are read.
TEST(StudioServices, PagePathsAreCapabilities) {
  // Sets up one example of each path case: a file inside a library folder, a file outside it,
  // granted file and folder ids, a symbolic link from the folder to outside, and a FIFO with a
  // lyrics name.
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  write_file(songs / "in.mp3", "In|x|1000");
  write_file(songs / "in.lrc", "[00:01.00]inside\n");
  write_file(t.path() / "secret.lrc", "[00:01.00]secret\n");
  write_file(t.path() / "secret", "password\n");
  write_file(t.path() / "loose" / "beat.mp3", "Loose|x|1000");
  write_file(t.path() / "loose" / "beat.lrc", "[00:01.00]loose\n");
  write_file(t.path() / "chosen.lrc", "[00:01.00]chosen\n");
  write_file(t.path() / "unchosen" / "beat.mp3", "Other|x|1000");
  write_file(t.path() / "unchosen" / "beat.lrc", "[00:01.00]not for the page\n");
  fs::create_directories(t.path() / "other");
  // The link sits inside the library folder but points at secret.lrc outside it. Being inside
  // therefore has to be judged by the resolved path.
  fs::create_symlink(t.path() / "secret.lrc", songs / "link.lrc");
  // A FIFO named like a lyrics file. Opening it for reading would block until a writer appears.
  ASSERT_EQ(mkfifo((songs / "pipe.lrc").c_str(), 0600), 0);
  StudioServices services(options(t));
  ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}})["ok"].get<bool>());
  // Ids for a file and a folder that the page may use. Each grant returns a string to send in
  // place of a path.
  const std::string chosen = services.grants().grant((t.path() / "chosen.lrc").string(), PathGrants::Kind::File);
  const std::string chosen_beat =
      services.grants().grant((t.path() / "loose" / "beat.mp3").string(), PathGrants::Kind::File);
  const std::string folder = services.grants().grant((t.path() / "other").string(), PathGrants::Kind::Folder);
  const auto page = StudioServices::Origin::Page;
  const auto terminal = StudioServices::Origin::Terminal;
  const std::string secret = (t.path() / "secret.lrc").string();

  struct Case {
    const char* what;
    StudioServices::Origin origin;
    const char* operation;
    json args;
    const char* code;  // "" for ok
    const char* text;  // the lyrics read, when ok
  };
  // Expected results: an id never handed out gives not_found, as does a folder's id used for a
  // file. A NUL inside a name is refused, never cut. A file without the lyrics extension and a
  // FIFO are refused even when reachable. lyrics.find beside an unchosen beat is ok but its text
  // must equal the empty string, so the file beside that beat is not read.
  const Case cases[] = {
      {"a path outside", page, "lyrics.read", {{"path", secret}}, "forbidden", ""},
      {"a chosen file", page, "lyrics.read", {{"path", chosen}}, "", "[00:01.00]chosen\n"},
      {"inside a library folder", page, "lyrics.read", {{"path", (songs / "in.lrc").string()}}, "",
       "[00:01.00]inside\n"},
      {"a link out of the folder", page, "lyrics.read", {{"path", (songs / "link.lrc").string()}}, "forbidden", ""},
      {"an id never handed out", page, "lyrics.read", {{"path", "zid:0000-1"}}, "not_found", ""},
      {"a folder's id for a file", page, "lyrics.read", {{"path", folder}}, "not_found", ""},
      {"the terminal names any path", terminal, "lyrics.read", {{"path", secret}}, "", "[00:01.00]secret\n"},
      {"cut at a NUL", terminal, "lyrics.read", {{"path", (t.path() / "secret").string() + std::string(1, '\0') + ".lrc"}},
       "invalid_request", ""},
      {"not a lyrics file", terminal, "lyrics.read", {{"path", (t.path() / "secret").string()}}, "invalid_request", ""},
      {"a FIFO", page, "lyrics.read", {{"path", (songs / "pipe.lrc").string()}}, "invalid_request", ""},
      {"beside a chosen beat", page, "lyrics.find", {{"beatPath", chosen_beat}}, "", "[00:01.00]loose\n"},
      {"beside a beat the page merely names", page, "lyrics.find",
       {{"beatPath", (t.path() / "unchosen" / "beat.mp3").string()}}, "", ""},
      {"a folder not chosen", page, "library.addFolder", {{"path", (t.path() / "loose").string()}}, "forbidden", ""},
      {"a chosen folder", page, "library.addFolder", {{"path", folder}}, "", ""},
      {"a take from anywhere", page, "take.add", {{"path", secret}}, "forbidden", ""},
      {"an export from anywhere", page, "take.export", {{"source", secret}, {"format", "wav"}}, "forbidden", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json reply = services.run(c.operation, c.args, c.origin);
    EXPECT_EQ(error_code(reply), c.code) << reply.dump();
    // Lyrics text is compared only for ok lyrics commands. The other rows have nothing to read.
    if (std::string(c.code).empty() && std::string(c.operation).rfind("lyrics.", 0) == 0) {
      EXPECT_EQ(reply["text"], c.text) << reply.dump();
    }
  }
}

// take.delete deletes only a file the studio wrote; one that was merely
// listed stays, even after a restart.
TEST(StudioServices, DeletingATakeKeepsAFileTheStudioDidNotWrite) {
  // The made mark must survive a relaunch, because the deletes happen in a second instance.
  TempFolder t;
  const fs::path mine = t.path() / "takes" / "mine.wav";
  const fs::path theirs = t.path() / "important.doc";
  write_file(mine, "RIFF");
  write_file(theirs, "keep me");
  std::int64_t mine_id = 0, theirs_id = 0;
  {
    StudioServices services(options(t));
    // Granted with the made flag and added from the page, so this take counts as written by the
    // studio.
    const std::string made = services.grants().grant(mine.string(), PathGrants::Kind::File, true);
    mine_id = services.run("take.add", {{"path", made}}, StudioServices::Origin::Page)["id"].get<std::int64_t>();
    // Added from the terminal by a plain path, so this file is only listed and is not counted as
    // made.
    theirs_id = services.run("take.add", {{"path", theirs.string()}})["id"].get<std::int64_t>();
  }
  StudioServices services(options(t));
  // The delete removes the row but reports fileKept and leaves the file in place.
  const json kept = services.run("take.delete", {{"id", theirs_id}}, StudioServices::Origin::Page);
  EXPECT_TRUE(kept["ok"].get<bool>()) << kept.dump();
  EXPECT_TRUE(kept["fileKept"].get<bool>());
  EXPECT_TRUE(fs::exists(theirs));
  const json gone = services.run("take.delete", {{"id", mine_id}}, StudioServices::Origin::Page);
  EXPECT_FALSE(gone["fileKept"].get<bool>()) << gone.dump();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(services.run("takes.list", json::object())["takes"].empty());
}

// An export replaces nothing unless asked, never writes through a link or
// into a FIFO, and from the page replaces only what the studio made.
TEST(StudioServices, ExportNeverReplacesWhatItShouldNot) {
  TempFolder t;
  const fs::path take = t.path() / "takes" / "take.wav";
  fs::create_directories(take.parent_path());
  // A real WAV file is needed, since options() sets no exporter and these exports go through the
  // real one. The lambda gives ten samples at 0.2 followed by ten at -0.2, repeating.
  studio_test::write_wav(take.string(), 8000, 1, 800, studio_test::WavSamples::Int16,
                         [](std::size_t i, int) { return (i % 20) < 10 ? 0.2f : -0.2f; });
  const fs::path existing = t.path() / "takes" / "existing.wav";
  const fs::path target = t.path() / "precious.txt";
  write_file(existing, "old");
  write_file(target, "precious");
  // link.wav points at a file outside the takes folder. Writing through it would overwrite
  // precious.txt.
  fs::create_symlink(target, t.path() / "takes" / "link.wav");
  ASSERT_EQ(mkfifo((t.path() / "takes" / "fifo.wav").c_str(), 0600), 0);
  StudioServices services(options(t));
  const auto page = StudioServices::Origin::Page;
  const std::string made = services.grants().grant(take.string(), PathGrants::Kind::File, true);
  // The take added from the page with the made flag. Page exports below name it by id rather than
  // by source path.
  const std::int64_t id = services.run("take.add", {{"path", made}}, page)["id"].get<std::int64_t>();
  // Builds a path inside the takes folder.
  const auto out = [&](const char* name) { return (t.path() / "takes" / name).string(); };

  struct Case {
    const char* what;
    StudioServices::Origin origin;
    json args;
    const char* code;
  };
  // Rows: without overwrite, an existing file gives exists. A link or a FIFO is forbidden even
  // with overwrite. A NUL in the output is refused. From the page, a bare name resolves beside the
  // take, so "existing.wav" there is forbidden because the studio did not make it. A name with a
  // folder part such as "../x.wav" is refused outright.
  const Case cases[] = {
      {"an existing file", StudioServices::Origin::Terminal,
       {{"source", take.string()}, {"format", "wav"}, {"output", out("existing.wav")}}, "exists"},
      {"through a link", StudioServices::Origin::Terminal,
       {{"source", take.string()}, {"format", "wav"}, {"output", out("link.wav")}, {"overwrite", true}}, "forbidden"},
      {"into a FIFO", StudioServices::Origin::Terminal,
       {{"source", take.string()}, {"format", "wav"}, {"output", out("fifo.wav")}, {"overwrite", true}}, "forbidden"},
      {"cut at a NUL", StudioServices::Origin::Terminal,
       {{"source", take.string()}, {"format", "wav"}, {"output", out("nul.wav") + std::string(1, '\0') + ".txt"}},
       "invalid_request"},
      {"the page replacing a file it did not make", page,
       {{"id", id}, {"format", "wav"}, {"output", "existing.wav"}, {"overwrite", true}}, "forbidden"},
      {"the page naming a folder", page, {{"id", id}, {"format", "wav"}, {"output", "../x.wav"}}, "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_code(services.run("take.export", c.args, c.origin)), c.code);
  }
  // None of the refused exports touched anything: the old file, the link's target, the link, the
  // FIFO and the name before the NUL are all as they were.
  EXPECT_EQ(studio_test::read_text(existing.string()), "old");
  EXPECT_EQ(studio_test::read_text(target.string()), "precious");
  EXPECT_TRUE(fs::is_symlink(t.path() / "takes" / "link.wav"));
  EXPECT_TRUE(fs::is_fifo(t.path() / "takes" / "fifo.wav"));
  EXPECT_FALSE(fs::exists(out("nul.wav")));

  // The page's export goes beside the take; asked to, it replaces its own.
  const json first = services.run("take.export", {{"id", id}, {"format", "flac"}, {"output", "again.flac"}}, page);
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["output"], out("again.flac"));
  // Writing the same name again without overwrite gives exists. With overwrite it succeeds,
  // because the first export made that file.
  EXPECT_EQ(error_code(services.run("take.export", {{"id", id}, {"format", "flac"}, {"output", "again.flac"}}, page)),
            "exists");
  EXPECT_TRUE(services
                  .run("take.export", {{"id", id}, {"format", "flac"}, {"output", "again.flac"}, {"overwrite", true}},
                       page)["ok"]
                  .get<bool>());
  // The terminal's user, asked, replaces any regular file.
  EXPECT_TRUE(services
                  .run("take.export", {{"source", take.string()}, {"format", "wav"}, {"output", out("existing.wav")},
                                       {"overwrite", true}})["ok"]
                  .get<bool>());
  // From the terminal, overwrite replaces a regular file that the studio did not make.
  EXPECT_NE(studio_test::read_text(existing.string()), "old");
}

// A write the disk refuses is reported with its reason, never as done.
TEST(StudioServices, FailedWritesAreReportedWithTheirCode) {
  struct Disk {
    const char* what;
    const char* sql;
    const char* code;
  };
  // Each row is run once the database is open. max_page_count = 1 leaves no room to grow, and
  // query_only makes SQLite refuse every write. The services must map these failures to disk_full
  // and read_only.
  const Disk disks[] = {
      {"full", "PRAGMA max_page_count = 1", "disk_full"},  // no page beyond those the file has
      {"read-only", "PRAGMA query_only = 1", "read_only"},
  };
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.what);
    TempFolder t;
    // Folder names long enough that two do not fit in one page.
    fs::path a = t.path(), b = t.path();
    for (int i = 0; i < 14; ++i) {
      a /= std::string(200, static_cast<char>('a' + i));
      b /= std::string(200, static_cast<char>('A' + i));
    }
    fs::create_directories(a);
    fs::create_directories(b);
    write_file(t.path() / "take.wav", "RIFF");
    {
      // A first launch without the SQL creates the schema and file, so the restricted launch opens
      // an existing database.
      StudioServices services(options(t));  // the schema made
    }
    StudioServices::Options o = options(t);
    o.after_open_sql = d.sql;
    StudioServices services(o);
    const std::string big(20000, 'x');  // more than a page: a full disk cannot take it
    struct Write {
      const char* operation;
      json args;
    };
    // Every one of these writes must fail with the disk's code. None may report success.
    const Write writes[] = {
        {"presets.save", {{"name", "Mine"}, {"settings", {{"notes", big}}}}},
        {"settings.set", {{"name", "monitor"}, {"value", big}}},
        {"take.add", {{"path", (t.path() / "take.wav").string()}, {"name", big}}},
        {"library.setLyricsOffset", {{"path", "/beats/" + big + ".mp3"}, {"offsetMs", 250}}},
    };
    for (const Write& w : writes) {
      const json reply = services.run(w.operation, w.args);
      EXPECT_EQ(error_code(reply), d.code) << w.operation << " -> " << reply.dump();
    }
    // The first folder fits in the page the table has; the second does not.
    const json first = services.run("library.addFolder", {{"path", a.string()}});
    const json second = services.run("library.addFolder", {{"path", b.string()}});
    // Whichever addFolder fails first must carry the code. If the first fits, the second has to be
    // the failure.
    EXPECT_EQ(error_code(first).empty() ? error_code(second) : error_code(first), d.code)
        << first.dump() << second.dump();
    // The failed presets.save left no preset behind.
    EXPECT_TRUE(services.run("presets.list", json::object())["presets"].empty());
  }
}

// Another program holding the library at open leaves it off only until the
// lock goes: it is tried again, each wait longer, on the services' worker.
TEST(StudioServices, LockedLibraryComesBackWithoutARestart) {
  TempFolder t;
  StudioServices::Options o = options(t);
  // A temporary instance created and destroyed in one statement. It leaves the database file for
  // the other connection to open and lock.
  StudioServices(o).run("library.status", json::object());  // the file made
  // A shared atomic lets the test move time forward. The lambda captures the pointer by value, so
  // copies of Options all see the same clock.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  o.now_ms = [now] { return now->load(); };
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(o.db_path.c_str(), &other), SQLITE_OK);
  // The exclusive transaction holds the lock, so the services' open at launch finds the database
  // busy.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  StudioServices services(o);
  json status = services.run("library.status", json::object());
  EXPECT_FALSE(status["available"].get<bool>()) << status.dump();
  // Not available, but marked as retrying, so the busy open is not treated as final.
  EXPECT_TRUE(status["retrying"].get<bool>());
  EXPECT_EQ(error_code(services.run("settings.set", {{"name", "a"}, {"value", 1}})), "library_unavailable");

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  *now += 1000;
  status = services.run("library.status", json::object());
  EXPECT_TRUE(status["available"].get<bool>()) << status.dump();
  EXPECT_EQ(status["notice"], "The song library is available again.");
  EXPECT_TRUE(services.run("settings.set", {{"name", "a"}, {"value", 1}})["ok"].get<bool>());
}

// Lyrics files in UTF-16 with a byte-order mark or in an 8-bit page are read
// as what they say.
TEST(StudioServices, LyricsInOtherEncodingsAreRead) {
  // UTF-16 text with either byte-order mark, and text in single-byte code pages, must be turned
  // into UTF-8.
  TempFolder t;
  // Prefixes the byte-order mark, FF FE for little-endian or FE FF for big-endian, then writes
  // each code unit as two bytes in that order. 'T' (0x0054) becomes 54 00 when little.
  const auto utf16 = [](const std::u16string& text, bool little) {
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t c : text) {
      const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"le.lrc", utf16(u"[00:01.00]Tông Nữ\n", true), "[00:01.00]T\u00f4ng N\u1eef\n"},
      {"be.lrc", utf16(u"[00:01.00]Tông Nữ\n", false), "[00:01.00]T\u00f4ng N\u1eef\n"},
      {"latin1.lrc", "[00:01.00]Caf\xe9 cr\xe8me, na\xefve gar\xe7on\n", "[00:01.00]Caf\u00e9 cr\u00e8me, na\u00efve gar\u00e7on\n"},
      // "Người ta đi" and "Tình yêu" in Windows-1258: tones as combining marks.
      {"vi.lrc", "[00:01.00]Ng\xfd\xf5\xcci ta \xf0i\n[00:02.00]Ti\xccnh y\xeau\n",
       "[00:01.00]Ng\u01b0\u1eddi ta \u0111i\n[00:02.00]T\u00ecnh y\u00eau\n"},
  };
  // One instance reads all the cases in turn. Each file is written just before it is read.
  StudioServices services(options(t));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t.path() / c.name, c.bytes);
    const json reply = services.run("lyrics.read", {{"path", (t.path() / c.name).string()}});
    EXPECT_EQ(reply["text"], c.text) << reply.dump();
  }
}

// {"a": {"a": ... }} nested `depth` levels under the arguments.
json nested_args(int depth) {
  // Builds from the inside out by moving the inner object into a new outer one, so building never
  // copies deep trees. A depth of 2 gives {"a":{"a":{}}}.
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
  // 450000 levels must be refused with invalid_request, while 100 levels passes. Only the first
  // 200 characters of a failing reply are printed.
  TempFolder t;
  StudioServices services(options(t));
  const json reply = services.run("library.status", nested_args(450000));
  EXPECT_EQ(error_code(reply), "invalid_request") << reply.dump().substr(0, 200);
  EXPECT_TRUE(services.run("library.status", nested_args(100))["ok"].get<bool>());
}

// An export runs on its own thread: the library and settings answer while
// it works, with the player's length limit and a way to stop it.
TEST(StudioServices, ExportsRunBesideTheLibraryAndSettings) {
  // The exporter blocks until the settings command has answered. If exports shared the library
  // worker, that command would queue behind the export.
  TempFolder t;
  std::promise<void> settings_answered;
  std::future<void> answered = settings_answered.get_future();
  std::uint64_t limit = 0;
  bool saw_settings = false;
  StudioServices::Options o = options(t);
  // Records the length limit the services pass in, then waits.
  o.exporter = [&](const std::string&, ExportFormat, const std::string&, std::string&, const ExportControl& control) {
    limit = control.max_seconds;
    // Gives up only if the settings command never comes (it queued behind).
    saw_settings = answered.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    return true;
  };
  write_file(t.path() / "a.wav", "RIFF");  // the exporter here is a stand-in: any regular file
  StudioServices services(o);
  std::promise<json> exported;
  // submit returns at once. The reply arrives later on a services thread and is handed back
  // through the promise.
  services.submit("take.export",
                  {{"source", (t.path() / "a.wav").string()}, {"format", "mp3"}, {"output", (t.path() / "a.mp3").string()}},
                  [&](const json& r) { exported.set_value(r); }, StudioServices::Origin::Terminal);
  // These run while the exporter is blocked. Both must answer, or the test would hang here.
  EXPECT_TRUE(services.run("settings.set", {{"name", "x"}, {"value", 1}})["ok"].get<bool>());
  EXPECT_TRUE(services.run("library.search", json::object())["ok"].get<bool>());
  settings_answered.set_value();
  const json reply = exported.get_future().get();
  EXPECT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_TRUE(saw_settings);
  // The export is given the player's track limit as its maximum length.
  EXPECT_EQ(limit, kMaxTrackSeconds);
}

// Closing the services (the studio on SIGINT or SIGTERM) cancels a running
// export instead of waiting for it; its reply says so.
TEST(StudioServices, ClosingCancelsARunningExport) {
  // Destroying the services must stop an export that is in progress, and its reply must still
  // arrive, with code cancelled.
  TempFolder t;
  std::promise<void> started;
  std::atomic<bool> saw_stop{false};
  StudioServices::Options o = options(t);
  o.exporter = [&](const std::string&, ExportFormat, const std::string&, std::string& error,
                   const ExportControl& control) {
    started.set_value();
    // Gives up only if no stop ever comes (closing waited for the export).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the stop flag every millisecond. The 30-second deadline only matters if destruction
    // never sets the flag.
    while (!control.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    saw_stop = control.stop_requested();
    error = "the export was cancelled";
    return false;
  };
  write_file(t.path() / "a.wav", "RIFF");
  // Written by the reply callback on a services thread. It is read only after the destructor has
  // joined that thread.
  json reply;
  {
    StudioServices services(o);
    services.submit("take.export",
                    {{"source", (t.path() / "a.wav").string()}, {"format", "mp3"},
                     {"output", (t.path() / "a.mp3").string()}},
                    [&](const json& r) { reply = r; }, StudioServices::Origin::Terminal);
    // Waiting until the exporter is running makes the destruction below happen mid-export.
    started.get_future().wait();
  }
  EXPECT_TRUE(saw_stop.load());
  // The code is cancelled, whatever error text the exporter gave.
  EXPECT_EQ(error_code(reply), "cancelled") << reply.dump();
}

// A song longer than the player takes stays listed with the reason, and
// the next launch does not analyse it again.
TEST(StudioServices, ASongTooLongToAnalyseIsListedWithItsReasonOnce) {
  TempFolder t;
  const fs::path songs = t.path() / "songs";
  fs::create_directories(songs);
  // 31 minutes of silence. The expected error below shows that this is longer than
  // kMaxTrackSeconds allows.
  studio_test::write_silent_wav((songs / "silence.wav").string(), 31 * 60);
  int analyses = 0;
  StudioServices::Options o = options(t);
  // An empty probe makes the services use the real media probe. The analyser wraps the real one
  // with a call counter.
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
    // The song stays listed, carrying the too-long message, and is not marked analysed.
    EXPECT_EQ(all["songs"][0]["error"], too_long_message(kMaxTrackSeconds)) << all.dump();
    EXPECT_FALSE(all["songs"][0]["analysed"].get<bool>());
  }
  // Checked after the first instance is gone, so no analysis of the song can still be running.
  EXPECT_EQ(analyses, 1);
  {
    // The second launch rescans at start. The failed song must not be queued for analysis again,
    // so the counter stays at 1.
    StudioServices services(o);
    services.wait_for_analysis_idle();
    EXPECT_EQ(services.run("library.search", json::object())["songs"].size(), 1u);
  }
  EXPECT_EQ(analyses, 1);
}

TEST(StudioServices, DefaultDatabaseFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // The values are copied, since the pointer from getenv may not stay valid after setenv. They are
  // restored at the end so later tests see the same environment.
  const std::string saved = old != nullptr ? old : "";
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(StudioServices::default_db_path(), "/data/home/zantaro-studio/library.sqlite3");
  // A relative value is not a base folder.
  setenv("XDG_DATA_HOME", "rel", 1);
  setenv("HOME", "/home/singer", 1);
  EXPECT_EQ(StudioServices::default_db_path(), "/home/singer/.local/share/zantaro-studio/library.sqlite3");
  // Restores XDG_DATA_HOME, unsetting it when it was not set before.
  if (old != nullptr) setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace korvex
