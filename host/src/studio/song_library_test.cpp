/*
 * Runs SongLibrary against real SQLite files in per-test temporary folders, with a fake probe that
 * reads small text files as tags so scans need no audio decoding. Helpers open the library, read
 * or write the same file through the raw sqlite3 API as an older build or another program would,
 * and list the copies moved aside as unusable. Each test sets up its own folders and database, so
 * tests share only these helpers. The tests cover search and sorting, scanning, storing analysis
 * against a file's size and mtime, and what survives a reopen, an upgrade, a damaged file or a
 * lock held elsewhere.
 */
#include "song_library.hpp"

#include "studio_test_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using studio_test::TempFolder;
using studio_test::write_file;

// Reads the whole file as bytes. A missing file gives an empty string, because the failed stream
// yields an empty iterator range. The bad-file test uses it to compare a moved-aside copy byte for
// byte with what was there before.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Song files in the tests hold "title|artist|duration_ms"; any file whose
// name has "bad" in it cannot be read.
SongLibrary::Probe fake_probe(std::shared_ptr<int> calls = std::make_shared<int>(0)) {
  // The counter is captured by shared pointer, so a test that keeps its own copy can see how many
  // probes a scan made, for example 5 after the first scan of five audio files. When no counter is
  // passed, each call gets a fresh one.
  return [calls](const std::string& path, std::string& error) -> std::optional<MediaInfo> {
    ++*calls;
    // Only the file name is checked, so "bad.mp3" fails with "cannot decode", which the scan test
    // expects to find stored as the song's error.
    if (fs::path(path).filename().string().find("bad") != std::string::npos) {
      error = "cannot decode";
      return std::nullopt;
    }
    std::stringstream in(read_file(path));
    MediaInfo info;
    std::string duration;
    // The fields are split on '|'. "|Dee|4000" gives an empty title, which the scan test expects
    // the library to replace with the file name without its extension ("untagged").
    std::getline(in, info.title, '|');
    std::getline(in, info.artist, '|');
    std::getline(in, duration, '|');
    // An empty duration field gives 0. std::stoll reads only the leading digits, so "1000
    // remastered" still gives 1000: the content grows in size while the duration stays the same.
    info.duration_ms = duration.empty() ? 0 : std::stoll(duration);
    return info;
  };
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. On failure it returns null, which the callers then ASSERT on. `notice` is optional and
// receives the open's notice.
std::unique_ptr<SongLibrary> open_library(const fs::path& db, std::string* notice = nullptr,
                                          SongLibrary::Probe probe = fake_probe()) {
  auto opened = SongLibrary::open(db.string(), std::move(probe));
  EXPECT_TRUE(opened.library) << opened.error;
  if (notice) *notice = opened.notice;
  return std::move(opened.library);
}

// Raw access, as an older build or another program would write the file.
void raw_exec(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &handle), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(handle);
}

// Opens the database read-only and returns the first column of the first row. It returns -1 when
// the statement does not prepare or gives no row, so a failed query cannot pass as a count of 0.
std::int64_t raw_int(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.string().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return value;
}

// Finds files whose name starts with "<db name>.corrupt-" (rfind at position 0 is a prefix test).
// It skips any "-journal" file beside them, so the count is of moved databases only.
std::vector<fs::path> kept_copies(const fs::path& db) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind(db.filename().string() + ".corrupt-", 0) == 0 && name.find("-journal") == std::string::npos)
      out.push_back(e.path());
  }
  return out;
}

// Makes the expected lists short, such as "sub/Bravo.ogg". It keeps the search's order, so
// comparing with these lists also checks the sort.
std::vector<std::string> relative_paths(const std::vector<SongRow>& rows, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(fs::path(r.path).lexically_relative(base).string());
  return out;
}

// ---- search -----------------------------------------------------------------

struct SearchCase {
  // Printed with a failing case so the table-driven loop shows which case broke.
  const char* name;
  SongQuery query;
  std::vector<std::string> expected;
};

// Only the text and sort are set; the filters stay off and limit stays at its default of 200.
SongQuery query(std::string text = "", SongSort sort = SongSort::Title, bool descending = false) {
  SongQuery q;
  q.text = std::move(text);
  q.sort = sort;
  q.descending = descending;
  return q;
}

// Singers type without accents and in any case: "dem dong" finds "Đêm Đông".
TEST(SongLibrarySearch, AccentsAndCaseAsTheSingerTypes) {
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  write_file(music / "a.mp3", "Tông Nữ - Đêm Đông|Hà Anh Tuấn|1000");
  write_file(music / "b.mp3", "Người Tình Mùa Đông|Như Quỳnh|1000");
  write_file(music / "c.mp3", "Mưa Hồng|Trịnh Công Sơn|1000");
  auto lib = open_library(tmp.path() / "library.db");
  ASSERT_TRUE(lib);
  std::string error;
  ASSERT_TRUE(lib->add_folder(music.string(), error)) << error;
  ASSERT_EQ(lib->scan().added, 3);
  // The default sort is title ascending, so "ĐÔNG" lists b ("Người Tình…") before a ("Tông Nữ…").
  // Artists are matched too: "ha anh" and "cong son" find their songs only through the artist.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"dem dong", {"a.mp3"}},
      {"ĐÔNG", {"b.mp3", "a.mp3"}},
      {"ha anh", {"a.mp3"}},
      {"mua", {"c.mp3", "b.mp3"}},
      {"Mùa", {"c.mp3", "b.mp3"}},  // accents typed are set aside too
      {"cong son", {"c.mp3"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(relative_paths(lib->search(query(text)), music), expected) << text;
  }
}

TEST(SongLibrarySearch, FiltersAndSortsAsAsked) {
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  write_file(music / "Zebra Song.mp3", "Zebra Song|Alice|1000");
  write_file(music / "apple.flac", "apple|Bob Marley|2000");
  write_file(music / "sub" / "Bravo.ogg", "Bravo|alice cooper|3000");
  write_file(music / "100% Pure.wav", "100% Pure|Carl|4000");
  write_file(music / "100_Pure.m4a", "100_Pure|Dana|5000");
  write_file(music / "x" / "Echo.mp3", "Echo|Eve|6000");
  write_file(music / "y" / "Echo.MP3", "Echo|Eve|6000");

  const fs::path db = tmp.path() / "data" / "library.db";
  auto lib = open_library(db);
  ASSERT_TRUE(lib);
  std::string error;
  ASSERT_TRUE(lib->add_folder(music.string(), error)) << error;
  ASSERT_EQ(lib->scan().added, 7);

  // The library stores absolute paths, so each lookup rebuilds the full path from a name relative
  // to the music folder.
  const auto p = [&](const char* rel) { return (music / rel).string(); };
  // Gives apple a key and tempo set by the singer: Am at 120 bpm.
  ASSERT_TRUE(lib->set_user_key_tempo(p("apple.flac"), std::string("Am"), 120.0));
  struct Found {
    const char* file;
    const char* key;
    double bpm;
  };
  // Each row is read back first, so its current size and mtime make store_analysis accept the
  // result. Bravo gets C at 90 bpm and Zebra gets F#m at 128 bpm.
  for (const Found& f : {Found{"sub/Bravo.ogg", "C", 90.0}, Found{"Zebra Song.mp3", "F#m", 128.0}}) {
    const auto row = lib->song(p(f.file));
    ASSERT_TRUE(row);
    lib->store_analysis(row->path, row->size, row->mtime_ns, SongKeyTempo{std::string(f.key), f.bpm, "audio", "audio"});
  }
  const auto pure = lib->song(p("100_Pure.m4a"));
  // 100_Pure gets a key taken from its title but no tempo, so it sorts among the known keys and
  // the unknown tempos.
  lib->store_analysis(pure->path, pure->size, pure->mtime_ns, SongKeyTempo{std::string("Dm"), {}, "title", ""});
  // Zebra is sung twice (times_sung 2, last 3000); apple at 2500 and Bravo at 1000 are sung once
  // each. The other songs are never sung.
  ASSERT_TRUE(lib->mark_sung(p("Zebra Song.mp3"), 2000));
  ASSERT_TRUE(lib->mark_sung(p("Zebra Song.mp3"), 3000));
  ASSERT_TRUE(lib->mark_sung(p("apple.flac"), 2500));
  ASSERT_TRUE(lib->mark_sung(p("sub/Bravo.ogg"), 1000));
  // A path the library does not hold answers false.
  EXPECT_FALSE(lib->mark_sung(p("missing.mp3"), 1000));
  for (const char* f : {"apple.flac", "100% Pure.wav", "y/Echo.MP3"}) ASSERT_TRUE(lib->set_favourite(p(f), true));
  // When each song came in; the two Echo files came in together.
  int added = 10;
  for (const char* f : {"Zebra Song.mp3", "apple.flac", "sub/Bravo.ogg", "100% Pure.wav", "100_Pure.m4a"}) {
    raw_exec(db, "UPDATE songs SET added_ms = " + std::to_string(added) + " WHERE path = '" + p(f) + "'");
    added += 10;
  }
  raw_exec(db, "UPDATE songs SET added_ms = 60 WHERE path LIKE '%Echo%'");

  // Case is ignored: apple comes before Bravo. "100% Pure" comes before "100_Pure" because '%' is
  // below '_'. The two Echo titles tie and fall back to path order, x before y.
  const std::vector<std::string> all_by_title = {"100% Pure.wav", "100_Pure.m4a", "apple.flac", "sub/Bravo.ogg",
                                                 "x/Echo.mp3",    "y/Echo.MP3",   "Zebra Song.mp3"};
  SongQuery favourites = query();
  favourites.favourites_only = true;
  SongQuery favourite_echo = query("echo");
  favourite_echo.favourites_only = true;
  SongQuery recent = query();
  recent.recent_only = true;
  // Recently sung, most often sung first. Zebra has 2; apple and Bravo tie at 1 and come in title
  // order.
  SongQuery recent_most = query("", SongSort::TimesSung, true);
  recent_most.recent_only = true;
  // With limit 2, only the first two rows of the title order come back.
  SongQuery first_two = query();
  first_two.limit = 2;

  // A few worked cases. If '%' were a wildcard, "0%" would also find 100_Pure. "m" matches
  // 100_Pure and apple through their keys (Dm, Am, plus apple's artist) and Zebra through F#m. The
  // Key sort gives Am, C, Dm, F#m, then the unknown keys by title. Bpm descending gives 128, 120,
  // 90, then the unknown tempos. Added descending puts the tied Echo pair (60) first, then 50 down
  // to 10.
  const std::vector<SearchCase> cases = {
      {"everything by title, case ignored", query(), all_by_title},
      {"title descending", query("", SongSort::Title, true),
       {"Zebra Song.mp3", "y/Echo.MP3", "x/Echo.mp3", "sub/Bravo.ogg", "apple.flac", "100_Pure.m4a", "100% Pure.wav"}},
      {"artist text in any case", query("ALICE"), {"sub/Bravo.ogg", "Zebra Song.mp3"}},
      {"percent is literal", query("0%"), {"100% Pure.wav"}},
      {"underscore is literal", query("0_p"), {"100_Pure.m4a"}},
      {"key name", query("F#M"), {"Zebra Song.mp3"}},
      {"title, artist or key", query("m"), {"100_Pure.m4a", "apple.flac", "Zebra Song.mp3"}},
      {"no match", query("nothing like it"), {}},
      {"favourites", favourites, {"100% Pure.wav", "apple.flac", "y/Echo.MP3"}},
      {"favourites and text", favourite_echo, {"y/Echo.MP3"}},
      {"recent: last sung first", recent, {"Zebra Song.mp3", "apple.flac", "sub/Bravo.ogg"}},
      {"recent by times sung", recent_most, {"Zebra Song.mp3", "apple.flac", "sub/Bravo.ogg"}},
      {"artist", query("", SongSort::Artist),
       {"Zebra Song.mp3", "sub/Bravo.ogg", "apple.flac", "100% Pure.wav", "100_Pure.m4a", "x/Echo.mp3", "y/Echo.MP3"}},
      {"key, unknown last", query("", SongSort::Key),
       {"apple.flac", "sub/Bravo.ogg", "100_Pure.m4a", "Zebra Song.mp3", "100% Pure.wav", "x/Echo.mp3", "y/Echo.MP3"}},
      {"tempo descending, unknown last", query("", SongSort::Bpm, true),
       {"Zebra Song.mp3", "apple.flac", "sub/Bravo.ogg", "100% Pure.wav", "100_Pure.m4a", "x/Echo.mp3", "y/Echo.MP3"}},
      {"last sung, never last", query("", SongSort::LastSung),
       {"sub/Bravo.ogg", "apple.flac", "Zebra Song.mp3", "100% Pure.wav", "100_Pure.m4a", "x/Echo.mp3", "y/Echo.MP3"}},
      {"newest added first, ties by title then path", query("", SongSort::Added, true),
       {"x/Echo.mp3", "y/Echo.MP3", "100_Pure.m4a", "100% Pure.wav", "sub/Bravo.ogg", "apple.flac", "Zebra Song.mp3"}},
      {"limit", first_two, {"100% Pure.wav", "100_Pure.m4a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_paths(lib->search(c.query), music), c.expected) << c.name;
  }

  // Two mark_sung calls add up to a count of 2, and last_sung_ms keeps the later time, 3000. The
  // tags from the scan are still intact after all the edits.
  const auto zebra = lib->song(p("Zebra Song.mp3"));
  ASSERT_TRUE(zebra);
  EXPECT_EQ(zebra->times_sung, 2);
  EXPECT_EQ(zebra->last_sung_ms, 3000);
  EXPECT_EQ(zebra->artist, "Alice");
  EXPECT_EQ(zebra->duration_ms, 1000);
}

// ---- scan -------------------------------------------------------------------

TEST(SongLibraryScan, FollowsAddedChangedRemovedAndUnreadableFiles) {
  // Of the eight files, five are expected to be added. The .txt and .jpg files are not audio.
  // outside.mp3 is reachable only through a symlinked folder, which the scan does not follow.
  // "two.FLAC" counts even though its extension is upper case.
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  write_file(music / "one.mp3", "One|Ann|1000");
  write_file(music / "two.FLAC", "Two|Ben|2000");
  write_file(music / "sub" / "deep" / "three.ogg", "Three|Cy|3000");
  write_file(music / "untagged.wav", "|Dee|4000");
  write_file(music / "bad.mp3", "garbage");
  write_file(music / "notes.txt", "Not|A song|1");
  write_file(music / "cover.jpg", "Not|A song|1");
  write_file(tmp.path() / "elsewhere" / "outside.mp3", "Outside|Eve|1");
  fs::create_directory_symlink(tmp.path() / "elsewhere", music / "linked");

  auto calls = std::make_shared<int>(0);
  auto lib = open_library(tmp.path() / "library.db", nullptr, fake_probe(calls));
  ASSERT_TRUE(lib);
  std::string error;
  // The folder is added once with a trailing slash and once without. folders() then holds a single
  // entry without the slash, so the second add is the "no change" case.
  ASSERT_TRUE(lib->add_folder(music.string() + "/", error)) << error;
  ASSERT_TRUE(lib->add_folder(music.string(), error)) << error;
  EXPECT_EQ(lib->folders(), std::vector<std::string>{music.string()});
  // A missing path is refused with an error that names it. A regular file (one.mp3) is refused as
  // well.
  EXPECT_FALSE(lib->add_folder((tmp.path() / "nowhere").string(), error));
  EXPECT_NE(error.find("nowhere"), std::string::npos) << error;
  EXPECT_FALSE(lib->add_folder((music / "one.mp3").string(), error));

  // bad.mp3 is both added and counted unreadable. It stays in the list with its error, and its
  // title comes from its file name.
  ScanReport r = lib->scan();
  EXPECT_EQ(r.added, 5);
  EXPECT_EQ(r.unreadable, 1);
  EXPECT_EQ(r.changed + r.removed, 0);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(*calls, 5);
  EXPECT_EQ(relative_paths(lib->search(query()), music),
            (std::vector<std::string>{"bad.mp3", "one.mp3", "sub/deep/three.ogg", "two.FLAC", "untagged.wav"}));
  const auto bad = lib->song((music / "bad.mp3").string());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "cannot decode");
  EXPECT_EQ(bad->title, "bad");
  EXPECT_EQ(lib->song((music / "untagged.wav").string())->title, "untagged");
  EXPECT_EQ(lib->song((music / "untagged.wav").string())->artist, "Dee");
  EXPECT_EQ(lib->song((music / "two.FLAC").string())->title, "Two");

  // Nothing changed: nothing is probed again.
  r = lib->scan();
  // Sizes and mtimes are unchanged, so nothing is counted. The probe count stays at 5: an
  // unchanged file is not probed again.
  EXPECT_EQ(r.added + r.changed + r.removed + r.unreadable, 0);
  EXPECT_EQ(*calls, 5);

  const auto one = lib->song((music / "one.mp3").string());
  // one.mp3 is given an analysis here so that the next scan can show that a change clears it.
  lib->store_analysis(one->path, one->size, one->mtime_ns, SongKeyTempo{std::string("G"), 100.0, "audio", "audio"});
  ASSERT_TRUE(lib->song(one->path)->analysed);

  // New content and size; the same size with only a newer mtime; one file
  // gone; one new.
  write_file(music / "one.mp3", "One (live)|Ann|1500");
  // The mtime is pushed 5 seconds ahead so the change does not depend on how fine the filesystem's
  // timestamps are.
  fs::last_write_time(music / "one.mp3", fs::last_write_time(music / "one.mp3") + 5s);
  // "Tw0" is the same length as "Two", so two.FLAC keeps its size. Only the later mtime, 7 seconds
  // on, can show that it changed.
  const auto two_size = fs::file_size(music / "two.FLAC");
  write_file(music / "two.FLAC", "Tw0|Ben|2000");
  ASSERT_EQ(fs::file_size(music / "two.FLAC"), two_size);
  fs::last_write_time(music / "two.FLAC", fs::last_write_time(music / "two.FLAC") + 7s);
  fs::remove(music / "sub" / "deep" / "three.ogg");
  write_file(music / "four.aac", "Four|Fay|4000");

  // Three more probes, 8 in all: two for the changed files and one for four.aac. The removed file
  // is not probed.
  r = lib->scan();
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.changed, 2);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.unreadable, 0);
  EXPECT_EQ(*calls, 8);
  const auto one_now = lib->song((music / "one.mp3").string());
  ASSERT_TRUE(one_now);
  EXPECT_EQ(one_now->title, "One (live)");
  EXPECT_EQ(one_now->duration_ms, 1500);
  // The changed file loses its key, its tempo and their sources, and is waiting for analysis
  // again.
  EXPECT_FALSE(one_now->analysed);
  EXPECT_FALSE(one_now->key_name);
  EXPECT_FALSE(one_now->bpm);
  EXPECT_EQ(one_now->key_source, "");
  EXPECT_EQ(lib->song((music / "two.FLAC").string())->title, "Tw0");
  EXPECT_FALSE(lib->song((music / "sub" / "deep" / "three.ogg").string()));
  EXPECT_TRUE(lib->song((music / "four.aac").string()));
}

// A file deleted between the walk and its probe is gone, not unreadable:
// a new one is not added, a known one is removed.
TEST(SongLibraryScan, AFileDeletedBeforeItsProbeDropsOut) {
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  write_file(music / "known.mp3", "Known|Ann|1000");
  write_file(music / "stays.mp3", "Stays|Ben|1000");
  bool delete_first = false;
  const SongLibrary::Probe plain = fake_probe();
  // Once delete_first is set, every file except stays.mp3 is deleted just before it is probed, as
  // if it vanished between the walk and the probe. The missing file then comes back as a probe
  // failure.
  const SongLibrary::Probe probe = [&](const std::string& path, std::string& error) -> std::optional<MediaInfo> {
    if (delete_first && fs::path(path).filename() != "stays.mp3") fs::remove(path);
    if (!fs::exists(path)) {
      error = "No such file or directory";
      return std::nullopt;
    }
    return plain(path, error);
  };
  auto lib = open_library(tmp.path() / "library.db", nullptr, probe);
  ASSERT_TRUE(lib);
  std::string error;
  ASSERT_TRUE(lib->add_folder(music.string(), error)) << error;
  ASSERT_EQ(lib->scan().added, 2);

  // new.mp3 is deleted before its probe, so it is not added. The changed known.mp3 is deleted the
  // same way and is removed. Neither counts as unreadable, and only known.mp3 counts as removed.
  delete_first = true;
  write_file(music / "new.mp3", "New|Cy|1000");
  write_file(music / "known.mp3", "Known (changed)|Ann|2000");
  fs::last_write_time(music / "known.mp3", fs::last_write_time(music / "known.mp3") + 5s);
  const ScanReport r = lib->scan();
  EXPECT_EQ(r.added + r.changed + r.unreadable, 0);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(relative_paths(lib->search(query()), music), std::vector<std::string>{"stays.mp3"});
}

TEST(SongLibraryScan, KeepsSongsOfFoldersItCannotRead) {
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  const fs::path drive = tmp.path() / "drive";
  write_file(music / "home.mp3", "Home|Ann|1000");
  write_file(music / "locked" / "inside.mp3", "Inside|Ann|1000");
  write_file(drive / "away.mp3", "Away|Ben|1000");
  write_file(drive / "deeper" / "further.mp3", "Further|Ben|1000");

  auto lib = open_library(tmp.path() / "library.db");
  ASSERT_TRUE(lib);
  std::string error;
  ASSERT_TRUE(lib->add_folder(music.string(), error));
  ASSERT_TRUE(lib->add_folder(drive.string(), error));
  ASSERT_EQ(lib->scan().added, 4);

  // The drive is unplugged: reported, and its songs stay.
  fs::rename(drive, tmp.path() / "drive-unplugged");
  // The missing watched folder gives one error starting with "<path>: ", and none of its songs are
  // removed.
  ScanReport r = lib->scan();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind(drive.string() + ": ", 0), 0u) << r.errors[0];
  EXPECT_EQ(r.removed, 0);
  EXPECT_EQ(lib->search(query()).size(), 4u);

  fs::rename(tmp.path() / "drive-unplugged", drive);
  // Renaming a folder back keeps each file's size and mtime, so the songs are found unchanged.
  r = lib->scan();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.added + r.changed + r.removed, 0);

  // A subfolder that cannot be read. Root reads it regardless, so this half
  // only runs for an ordinary user.
  if (geteuid() != 0) {
    // Permissions are restored right after the scan and before any ASSERT, so that a failing check
    // cannot leave a folder TempFolder cannot clean up.
    fs::permissions(music / "locked", fs::perms::none);
    r = lib->scan();
    fs::permissions(music / "locked", fs::perms::owner_all);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind((music / "locked").string() + ": ", 0), 0u) << r.errors[0];
    EXPECT_EQ(r.removed, 0);
    EXPECT_TRUE(lib->song((music / "locked" / "inside.mp3").string()));
  }

  // A folder removed from the library takes its songs along.
  EXPECT_TRUE(lib->remove_folder(drive.string()));
  // Removing the same folder a second time answers false.
  EXPECT_FALSE(lib->remove_folder(drive.string()));
  // Only the drive's songs went with it; the music folder's songs stay.
  EXPECT_EQ(relative_paths(lib->search(query()), music),
            (std::vector<std::string>{"home.mp3", "locked/inside.mp3"}));
}

// ---- analysis and the singer's own key -------------------------------------------

TEST(SongLibraryAnalysis, StoresOnlyForTheFileItWasMadeFromAndKeepsTheSingersKey) {
  TempFolder tmp;
  const fs::path music = tmp.path() / "music";
  write_file(music / "a.mp3", "A|Ann|1000");
  write_file(music / "b.mp3", "B|Ben|1000");
  write_file(music / "bad.mp3", "x");
  auto lib = open_library(tmp.path() / "library.db");
  ASSERT_TRUE(lib);
  std::string error;
  ASSERT_TRUE(lib->add_folder(music.string(), error));
  lib->scan();

  // bad.mp3 failed its probe and is not offered for analysis. a and b are.
  const auto pending = lib->songs_needing_analysis(10);
  ASSERT_EQ(relative_paths(pending, music), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  const SongRow a = pending[0];
  const SongRow b = pending[1];
  const SongKeyTempo found{std::string("Em"), 96.0, "audio", "audio"};

  // Made from a file that has since changed: ignored.
  lib->store_analysis(a.path, a.size + 1, a.mtime_ns, found);
  // Neither a larger size nor an older mtime matches the file, so both results are dropped.
  lib->store_analysis(a.path, a.size, a.mtime_ns - 1, found);
  EXPECT_FALSE(lib->song(a.path)->analysed);
  EXPECT_FALSE(lib->song(a.path)->key_name);
  // The error is also tied to size and mtime. With the wrong mtime it is ignored, and b is still
  // pending.
  lib->store_analysis_error(b.path, b.size, b.mtime_ns + 1, "too short");
  EXPECT_EQ(lib->songs_needing_analysis(10).size(), 2u);

  lib->store_analysis(a.path, a.size, a.mtime_ns, found);
  lib->store_analysis_error(b.path, b.size, b.mtime_ns, "too short");
  EXPECT_TRUE(lib->songs_needing_analysis(10).empty());
  const auto a_now = lib->song(a.path);
  EXPECT_TRUE(a_now->analysed);
  EXPECT_EQ(a_now->key_name, "Em");
  EXPECT_EQ(a_now->bpm, 96.0);
  EXPECT_EQ(a_now->key_source, "audio");

  // The singer sets the key; the file then changes on disk.
  ASSERT_TRUE(lib->set_user_key_tempo(a.path, std::string("F"), std::nullopt));
  // An unknown path answers false.
  EXPECT_FALSE(lib->set_user_key_tempo((music / "none.mp3").string(), std::string("F"), std::nullopt));
  // The longer content changes the size, while the fake probe still reads 1000 as the duration.
  write_file(a.path, "A|Ann|1000 remastered");
  write_file(b.path, "B|Ben|1000 remastered");
  EXPECT_EQ(lib->scan().changed, 2);
  auto a_changed = lib->song(a.path);
  // The singer's key F stays through the change. The tempo came from the old audio and is cleared,
  // so the song needs analysis again.
  EXPECT_EQ(a_changed->key_name, "F");
  EXPECT_EQ(a_changed->key_source, "user");
  EXPECT_FALSE(a_changed->bpm);  // from the old audio: gone
  EXPECT_FALSE(a_changed->analysed);
  // A changed file is tried again even after a failed analysis.
  const auto again = lib->songs_needing_analysis(10);
  // b is offered again even though its analysis failed before, because its size changed since
  // then.
  ASSERT_EQ(relative_paths(again, music), (std::vector<std::string>{"a.mp3", "b.mp3"}));

  // The new result is stored for the tempo (101, "audio") but not for the key, which stays the
  // singer's F.
  lib->store_analysis(again[0].path, again[0].size, again[0].mtime_ns,
                      SongKeyTempo{std::string("C"), 101.0, "audio", "audio"});
  a_changed = lib->song(a.path);
  EXPECT_EQ(a_changed->key_name, "F");
  EXPECT_EQ(a_changed->key_source, "user");
  EXPECT_EQ(a_changed->bpm, 101.0);
  EXPECT_EQ(a_changed->bpm_source, "audio");

  // Both set by the singer: nothing left to analyse.
  ASSERT_TRUE(lib->set_user_key_tempo(b.path, std::string("D"), 80.0));
  // With the key and tempo both set by the singer, b no longer needs analysis.
  EXPECT_TRUE(lib->songs_needing_analysis(10).empty());
}

// ---- what the file holds across launches ---------------------------------------

TEST(SongLibraryFile, TakesSettingsAndPresetsOutliveAReopen) {
  TempFolder tmp;
  // The folders in this path do not exist yet; open is expected to create them.
  const fs::path db = tmp.path() / "nested" / "deeper" / "library.db";
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::int64_t third = 0;
  {
    auto lib = open_library(db);
    ASSERT_TRUE(lib);
    // The id of 0 is ignored in favour of the returned new id, and owned is left false. Recorded
    // times are first 1000, second 3000 and third 2000.
    first = lib->add_take(TakeRow{0, "/takes/1.wav", "/music/a.mp3", "First", 1000, 61000, "Warm", -2});
    second = lib->add_take(TakeRow{0, "/takes/2.wav", "", "Second", 3000, 5000, "", 0});
    third = lib->add_take(TakeRow{0, "/takes/3.wav", "/music/b.mp3", "Third", 2000, 7000, "Bright", 3});
    ASSERT_GT(first, 0);
    EXPECT_TRUE(lib->rename_take(first, "First, kept"));
    EXPECT_TRUE(lib->move_take(first, "/kept/1.wav"));
    // After the delete, a second delete and a rename of the same id both answer false: no row is
    // left.
    EXPECT_TRUE(lib->delete_take(third));
    EXPECT_FALSE(lib->delete_take(third));
    EXPECT_FALSE(lib->rename_take(third, "gone"));

    // Both settings and presets keep the last value saved under a name.
    lib->set_setting("output", R"({"device":"old"})");
    lib->set_setting("output", R"({"device":"jack"})");
    lib->set_setting("latency", "12");
    lib->save_preset("warm", R"({"reverb":0.2})");
    lib->save_preset("Bright", R"({"reverb":0.1})");
    lib->save_preset("warm", R"({"reverb":0.3})");
    lib->save_preset("gone", "{}");
    EXPECT_TRUE(lib->delete_preset("gone"));
    EXPECT_FALSE(lib->delete_preset("gone"));
  }
  std::string notice;
  // A file already at the current schema opens with no notice.
  auto lib = open_library(db, &notice);
  ASSERT_TRUE(lib);
  EXPECT_EQ(notice, "");
  const auto takes = lib->takes();
  ASSERT_EQ(takes.size(), 2u);
  // second was recorded at 3000 and is the newest, so it comes first. The deleted third does not
  // appear.
  EXPECT_EQ(takes[0].id, second);  // newest first
  EXPECT_EQ(takes[0].song_path, "");
  EXPECT_EQ(takes[1].id, first);
  const auto t = lib->take(first);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/kept/1.wav");
  EXPECT_EQ(t->song_path, "/music/a.mp3");
  EXPECT_EQ(t->name, "First, kept");
  EXPECT_EQ(t->recorded_ms, 1000);
  EXPECT_EQ(t->duration_ms, 61000);
  EXPECT_EQ(t->preset, "Warm");
  EXPECT_EQ(t->key_shift, -2);
  EXPECT_FALSE(lib->take(third));

  EXPECT_EQ(lib->setting("output"), R"({"device":"jack"})");
  EXPECT_EQ(lib->setting("latency"), "12");
  EXPECT_FALSE(lib->setting("missing"));
  using Preset = std::pair<std::string, std::string>;
  // Presets come back sorted by name, and "warm" holds only the last of its two saves.
  EXPECT_EQ(lib->presets(), (std::vector<Preset>{{"Bright", R"({"reverb":0.1})"}, {"warm", R"({"reverb":0.3})"}}));
}

// The layout an older build wrote, exactly as it was.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE folders (
  path TEXT PRIMARY KEY NOT NULL,
  added_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE songs (
  path TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  artist TEXT NOT NULL DEFAULT '',
  duration_ms INTEGER NOT NULL DEFAULT 0,
  key_name TEXT,
  bpm REAL,
  key_source TEXT NOT NULL DEFAULT '',
  bpm_source TEXT NOT NULL DEFAULT '',
  analysed INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  analysis_error TEXT,
  last_sung_ms INTEGER,
  times_sung INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  mtime_ns INTEGER NOT NULL DEFAULT 0,
  added_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE takes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  song_path TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  recorded_ms INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  preset TEXT NOT NULL DEFAULT '',
  key_shift INTEGER NOT NULL DEFAULT 0
);
PRAGMA user_version = 1;
)sql";

TEST(SongLibraryFile, UpgradesAVersionOneLibraryKeepingItsRows) {
  TempFolder tmp;
  const fs::path db = tmp.path() / "library.db";
  // Builds a version 1 file by hand. The "broken" row fills only a few columns and leaves the rest
  // at their version 1 defaults.
  raw_exec(db, std::string(kVersion1) + R"sql(
INSERT INTO folders VALUES ('/music', 5);
INSERT INTO songs (path, title, artist, duration_ms, key_name, bpm, key_source, bpm_source, analysed,
                   last_sung_ms, times_sung, size, mtime_ns, added_ms)
  VALUES ('/music/a.mp3', 'Alpha', 'Ann', 180000, 'Am', 120.5, 'audio', 'audio', 1, 7000, 3, 1234, 99, 6);
INSERT INTO songs (path, title, error, size, mtime_ns, added_ms)
  VALUES ('/music/broken.mp3', 'broken', 'cannot decode', 10, 11, 7);
INSERT INTO takes (path, song_path, name, recorded_ms, duration_ms, preset, key_shift)
  VALUES ('/takes/1.wav', '/music/a.mp3', 'Take one', 8000, 60000, 'Warm', 2);
)sql");

  std::string notice;
  {
    auto lib = open_library(db, &notice);
    ASSERT_TRUE(lib);
    // Opening migrates the file and says which version it came from.
    EXPECT_EQ(notice, "The song library was upgraded from version 1.");
    EXPECT_EQ(lib->folders(), std::vector<std::string>{"/music"});
    const auto a = lib->song("/music/a.mp3");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->title, "Alpha");
    EXPECT_EQ(a->artist, "Ann");
    EXPECT_EQ(a->duration_ms, 180000);
    EXPECT_EQ(a->key_name, "Am");
    EXPECT_EQ(a->bpm, 120.5);
    EXPECT_TRUE(a->analysed);
    EXPECT_EQ(a->last_sung_ms, 7000);
    EXPECT_EQ(a->times_sung, 3);
    EXPECT_EQ(a->size, 1234);
    EXPECT_EQ(a->mtime_ns, 99);
    // The columns added later come with favourite false and an offset of 0.
    EXPECT_FALSE(a->favourite);
    EXPECT_EQ(a->lyrics_offset_ms, 0.0);
    EXPECT_EQ(lib->song("/music/broken.mp3")->error, "cannot decode");
    const auto takes = lib->takes();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(takes[0].name, "Take one");
    EXPECT_EQ(takes[0].key_shift, 2);

    // What version 2 added works on the upgraded file.
    EXPECT_TRUE(lib->set_favourite("/music/a.mp3", true));
    EXPECT_TRUE(lib->set_lyrics_offset("/music/a.mp3", -250.0));
    lib->set_setting("theme", R"("dark")");
    lib->save_preset("Warm", "{}");
  }
  // Once the library is closed, the file reports the current schema version, and nothing was moved
  // aside.
  EXPECT_EQ(raw_int(db, "PRAGMA user_version"), SongLibrary::kSchemaVersion);
  EXPECT_TRUE(kept_copies(db).empty());

  auto lib = open_library(db, &notice);
  ASSERT_TRUE(lib);
  // The second open has nothing to migrate, so there is no notice.
  EXPECT_EQ(notice, "");
  EXPECT_TRUE(lib->song("/music/a.mp3")->favourite);
  EXPECT_EQ(lib->song("/music/a.mp3")->lyrics_offset_ms, -250.0);
  EXPECT_EQ(lib->setting("theme"), R"("dark")");
  EXPECT_EQ(lib->presets().size(), 1u);
}

// ---- files that are not a library we can use -------------------------------------

struct BadFileCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* notice_words;
};

TEST(SongLibraryFile, MovesAsideAFileItCannotUseAndStartsAfresh) {
  const std::vector<BadFileCase> cases = {
      {"random bytes",
       [](const fs::path& db) {
         // The fixed seed makes the bytes the same on every run.
         std::mt19937 rng(7);
         std::string bytes(20000, '\0');
         for (auto& b : bytes) b = static_cast<char>(rng());
         write_file(db, bytes);
       },
       "could not be read"},
      {"another program's database",
       [](const fs::path& db) {
         // A valid SQLite file, but with none of the library's tables.
         raw_exec(db, "CREATE TABLE invoices (id INTEGER PRIMARY KEY, total REAL); INSERT INTO invoices VALUES (1, 2.5);");
       },
       "could not be read"},
      {"ours but missing a column",
       [](const fs::path& db) {
         // Has the library's version 1 layout, except for a column the library reads.
         raw_exec(db, std::string(kVersion1) + "ALTER TABLE songs DROP COLUMN mtime_ns;");
       },
       "could not be read"},
      {"truncated",
       [](const fs::path& db) {
         {
           // A real library is written with a long setting, then cut to half its size.
           auto lib = open_library(db);
           lib->set_setting("big", std::string(100000, 'x'));
         }
         fs::resize_file(db, fs::file_size(db) / 2);
       },
       "could not be read"},
      {"a damaged page inside",
       [](const fs::path& db) {
         {
           // This time the file is not cut. Its last 4096 bytes are overwritten in place, so the
           // file still opens.
           auto lib = open_library(db);
           lib->set_setting("big", std::string(100000, 'x'));
         }
         // The tail of the long value's overflow chain: the file still opens
         // and its tables read, but the check of the pages finds it.
         const auto size = fs::file_size(db);
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(size - 4096));
         f << std::string(4096, '\xab');
       },
       "could not be read"},
      {"version 1 whose upgrade fails halfway",
       [](const fs::path& db) {
         raw_exec(db, std::string(kVersion1) +
                          "CREATE TABLE presets (name TEXT); INSERT INTO folders VALUES ('/music', 1);");
       },
       "could not be read"},
      {"a newer version",
       [](const fs::path& db) {
         // user_version 4 is above kSchemaVersion, and the notice says it is from a newer version.
         raw_exec(db, std::string(kVersion1) + "PRAGMA user_version = 4; INSERT INTO folders VALUES ('/future', 1);");
       },
       "newer version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    const fs::path db = tmp.path() / "library.db";
    c.make(db);
    // The bytes are kept before opening, so the moved copy can be checked as untouched.
    const std::string before = read_file(db);

    std::string notice;
    auto lib = open_library(db, &notice);
    ASSERT_TRUE(lib);
    const auto kept = kept_copies(db);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), before);  // moved, not written into
    EXPECT_NE(notice.find(c.notice_words), std::string::npos) << notice;
    // The notice names where the copy went.
    EXPECT_NE(notice.find(kept[0].string()), std::string::npos) << notice;

    // A working, empty library in its place.
    EXPECT_TRUE(lib->folders().empty());
    write_file(tmp.path() / "music" / "a.mp3", "A|Ann|1");
    std::string error;
    EXPECT_TRUE(lib->add_folder((tmp.path() / "music").string(), error)) << error;
    EXPECT_EQ(lib->scan().added, 1);
    // Closing the library first lets the raw read-only handle see the finished file.
    lib.reset();
    EXPECT_EQ(raw_int(db, "PRAGMA user_version"), SongLibrary::kSchemaVersion);
    EXPECT_EQ(raw_int(db, "SELECT count(*) FROM songs"), 1);
  }
}

TEST(SongLibraryFile, LeavesALockedLibraryAlone) {
  TempFolder tmp;
  const fs::path db = tmp.path() / "library.db";
  // Creates a current library and closes it, so the lock below is the only thing that can stop the
  // next open.
  open_library(db).reset();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.string().c_str(), &other), SQLITE_OK);
  // Another connection holds an exclusive lock, which open waits out for its default 2000 ms and
  // then gives up.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto opened = SongLibrary::open(db.string(), fake_probe());
  EXPECT_FALSE(opened.library);
  EXPECT_NE(opened.error, "");
  // A locked file is not mistaken for a damaged one: no copy is moved aside.
  EXPECT_TRUE(kept_copies(db).empty());

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Once the lock is released, the same file opens.
  EXPECT_TRUE(open_library(db));
}

}  // namespace
}  // namespace korvex
