// Soak of the studio services with real files, real probing, analysis and
// encoding: while exports run back to back and the library is rescanned with
// songs changing under it, a page-like client sends the library, lyrics,
// takes, settings and presets commands a singer's page sends.
//
// Checked throughout:
//  - every command is answered, and every answer is a success or an error
//    with a code (never a crash, never a hang);
//  - every export ends whole (it decodes back) or with a code;
//  - commands are never queued behind an export: the slowest answer to a
//    command other than a scan stays well below the longest export's time
//    in the same run (both printed; the bound catches a queue, not a slow
//    machine).
//
// KORVEX_SOAK_SECONDS sets the duration (default 60).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "decoder/beat_decoder.hpp"
#include "studio_services.hpp"
#include "studio_test_files.hpp"

namespace korvex {
namespace {

using json = nlohmann::json;
using studio_test::TempFolder;
using Clock = std::chrono::steady_clock;

double soak_seconds() {
  const char* v = std::getenv("KORVEX_SOAK_SECONDS");
  const double s = v != nullptr ? std::atof(v) : 60.0;
  return s > 0.0 ? s : 60.0;
}

void song(const std::filesystem::path& path, double seconds, double hz) {
  studio_test::write_wav(path.string(), 44100, 2, static_cast<std::size_t>(seconds * 44100),
                         studio_test::WavSamples::Int16, [hz](std::size_t i, int c) {
                           return (c == 0 ? 0.3f : 0.2f) *
                                  static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 44100.0));
                         });
}

bool answered_well(const json& reply) {
  if (!reply.is_object()) return false;
  if (reply.value("ok", false) == true) return true;
  return reply.contains("error") && reply["error"].is_object() && reply["error"].value("code", "") != "";
}

TEST(ServicesSoak, CommandsAnswerBesideExportsAndScans) {
  TempFolder t;
  const std::filesystem::path songs = t.path() / "songs";
  std::filesystem::create_directories(songs);
  for (int i = 0; i < 12; ++i) song(songs / ("Song " + std::to_string(i) + " - Tone Am.wav"), 6.0, 220.0 + 20.0 * i);
  studio_test::write_file(songs / "Song 0 - Tone Am.lrc", "[00:01.00]one\n[00:02.00]two\n");
  const std::filesystem::path take = t.path() / "takes" / "take.wav";
  std::filesystem::create_directories(take.parent_path());
  song(take, 240.0, 330.0);  // long enough that an export takes seconds

  StudioServices::Options options;
  options.db_path = (t.path() / "data" / "library.sqlite3").string();
  StudioServices services(options);
  ASSERT_TRUE(services.run("library.addFolder", {{"path", songs.string()}}).value("ok", false));

  const double seconds = soak_seconds();
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::mutex notes_mutex;
  std::vector<std::string> notes;
  auto note = [&](const std::string& what) {
    failed = true;
    std::lock_guard<std::mutex> lock(notes_mutex);
    if (notes.size() < 20) notes.push_back(what);
  };

  // Exports one after another, overwriting their own output.
  std::atomic<int> exports{0};
  double longest_export = 0.0;  // seconds; read after the join
  std::thread exporter([&] {
    const char* formats[] = {"mp3", "flac", "wav", "m4a"};
    for (int k = 0; Clock::now() < end; ++k) {
      const std::string format = formats[k % 4];
      const std::string output = (t.path() / "takes" / ("out." + format)).string();
      const auto t0 = Clock::now();
      const json reply = services.run(
          "take.export", {{"source", take.string()}, {"format", format}, {"output", output}, {"overwrite", true}});
      longest_export = std::max(longest_export, std::chrono::duration<double>(Clock::now() - t0).count());
      if (!answered_well(reply)) note("export: " + reply.dump());
      if (reply.value("ok", false)) {
        const DecodeOutcome back = decode_beat_file(output);
        if (!back.track || back.track->left.size() < static_cast<std::size_t>(239.9 * 48000)) {
          note("export " + format + " not whole: " + back.error);
        }
        ++exports;
      }
    }
  });

  // Songs change under the library and it is scanned again.
  std::atomic<int> scans{0};
  std::thread scanner([&] {
    std::mt19937 rng(11);
    while (Clock::now() < end) {
      const int i = static_cast<int>(rng() % 12);
      // Replaced whole, as an editor saves (a file caught half written by a
      // scan is another matter).
      const std::filesystem::path next = t.path() / "next.wav";
      song(next, 4.0 + static_cast<double>(rng() % 5), 200.0 + i);
      std::filesystem::rename(next, songs / ("Song " + std::to_string(i) + " - Tone Am.wav"));
      const json reply = services.run("library.scan", json::object());
      if (!answered_well(reply)) note("scan: " + reply.dump());
      ++scans;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });

  // The page: what a singer's clicks send, timed from asking to answer.
  std::map<std::string, double> slowest;  // seconds, by operation
  int commands = 0;
  std::mt19937 rng(5);
  const std::string song0 = (songs / "Song 0 - Tone Am.wav").string();
  while (Clock::now() < end) {
    std::string op;
    json args = json::object();
    switch (rng() % 10) {
      case 0: op = "library.search"; args = {{"query", rng() % 2 ? "song" : "tone am"}, {"sort", "title"}}; break;
      case 1: op = "library.song"; args = {{"path", song0}}; break;
      case 2: op = "library.setFavourite"; args = {{"path", song0}, {"favourite", rng() % 2 == 0}}; break;
      case 3: op = "library.setLyricsOffset"; args = {{"path", song0}, {"offsetMs", static_cast<int>(rng() % 400) - 200}}; break;
      case 4: op = "lyrics.find"; args = {{"beatPath", song0}}; break;
      case 5: op = "settings.set"; args = {{"name", "studio"}, {"value", {{"monitorGain", (rng() % 100) / 50.0}}}}; break;
      case 6: op = "settings.get"; args = {{"name", "studio"}}; break;
      case 7: op = "presets.save"; args = {{"name", "Mine " + std::to_string(rng() % 3)}, {"settings", {{"eq_low_db", 2}}}}; break;
      case 8: op = "presets.list"; break;
      default: op = "library.status"; break;
    }
    const auto t0 = Clock::now();
    const json reply = services.run(op, args);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    slowest[op] = std::max(slowest[op], took);
    if (!answered_well(reply) || !reply.value("ok", false)) note(op + ": " + reply.dump());
    ++commands;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
  }
  exporter.join();
  scanner.join();

  double worst = 0.0;
  for (const auto& [op, s] : slowest) {
    std::printf("  %-26s slowest answer %7.1f ms\n", op.c_str(), 1000.0 * s);
    worst = std::max(worst, s);
  }
  std::printf("%.0f s: %d commands, %d scans, %d exports (the longest %.1f s); slowest answer %.1f ms\n", seconds,
              commands, scans.load(), exports.load(), longest_export, 1000.0 * worst);
  for (const std::string& n : notes) ADD_FAILURE() << n;
  EXPECT_FALSE(failed.load());
  EXPECT_GT(exports.load(), 0);
  EXPECT_GT(scans.load(), 0);
  // An export of this take takes seconds (an MP3 about 3 s here); a command
  // queued behind one would wait about that long. Measured in the same run,
  // so a slow machine slows both.
  EXPECT_LT(worst, 0.5 * longest_export);
}

}  // namespace
}  // namespace korvex
