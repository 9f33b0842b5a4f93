#include "song_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "decoder/beat_decoder.hpp"
#include "studio_test_files.hpp"

namespace korvex {
namespace {

using studio_test::TempFolder;

constexpr int kRate = 48000;
constexpr double kPi = std::numbers::pi;

// A steady click at `bpm` over a sustained triad with its root an octave
// below, the way a plain backing track states its key and beat.
void write_click_track(const std::string& path, double seconds, double bpm, std::initializer_list<double> triad_hz) {
  const std::vector<double> notes(triad_hz);
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  const double beat = 60.0 / bpm;
  studio_test::write_wav(path, kRate, 2, frames, studio_test::WavSamples::Float32, [&](std::size_t i, int) {
    const double t = static_cast<double>(i) / kRate;
    double v = 0.0;
    for (const double hz : notes) v += 0.08 * std::sin(2.0 * kPi * hz * t);
    v += 0.08 * std::sin(2.0 * kPi * notes.front() / 2.0 * t);
    const double since_click = std::fmod(t, beat);
    v += 0.5 * std::exp(-since_click * 150.0) * std::sin(2.0 * kPi * 2000.0 * since_click);
    return static_cast<float>(v);
  });
}

constexpr double kA3 = 220.0, kC4 = 261.6256, kE4 = 329.6276, kG4 = 391.9954;

TEST(SongAnalysis, ReadsKeyAndTempoFromTheAudioOfAnUntitledSong) {
  TempFolder folder;
  const std::string path = folder.file("untitled.wav");
  write_click_track(path, 20.0, 120.0, {kA3, kC4, kE4});
  std::string error;
  const auto result = analyse_song_file(path, "", error);
  ASSERT_TRUE(result) << error;
  ASSERT_TRUE(result->bpm);
  EXPECT_NEAR(*result->bpm, 120.0, 120.0 * 0.04);
  EXPECT_EQ(result->bpm_source, "audio");
  EXPECT_EQ(result->key_name, "Am");
  EXPECT_EQ(result->key_source, "audio");
}

TEST(SongAnalysis, TheTitleWinsOverTheAudio) {
  TempFolder folder;
  // The audio says C major at 120; the title says A minor at 100.
  const std::string path = folder.file("Song - Tone Am - 100bpm.wav");
  write_click_track(path, 20.0, 120.0, {kC4, kE4, kG4});
  std::string error;
  const auto result = analyse_song_file(path, "Song - Tone Am - 100bpm", error);
  ASSERT_TRUE(result) << error;
  EXPECT_EQ(result->key_name, "Am");
  EXPECT_EQ(result->key_source, "title");
  EXPECT_EQ(result->bpm, 100.0);
  EXPECT_EQ(result->bpm_source, "title");
}

TEST(SongAnalysis, ATooShortSongGivesOnlyWhatItsTitleSays) {
  TempFolder folder;
  const std::string path = folder.file("short.wav");
  write_click_track(path, 2.0, 120.0, {kA3, kC4, kE4});
  struct Case {
    const char* title;
    std::optional<std::string> key;
    std::optional<double> bpm;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"Tone Am", "Am", std::nullopt},
      {"Intro 128 BPM", std::nullopt, 128.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string error;
    const auto result = analyse_song_file(path, c.title, error);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->key_name, c.key);
    EXPECT_EQ(result->key_source, c.key ? "title" : "");
    EXPECT_EQ(result->bpm, c.bpm);
    EXPECT_EQ(result->bpm_source, c.bpm ? "title" : "");
  }
}

TEST(SongAnalysis, AMeasuredTempoNeedsSixSeconds) {
  // Between 3 and 6 s the key is heard but the tempo would be a guess.
  TempFolder folder;
  const std::string path = folder.file("four_seconds.wav");
  write_click_track(path, 4.0, 120.0, {kA3, kC4, kE4});
  std::string error;
  const auto result = analyse_song_file(path, "", error);
  ASSERT_TRUE(result) << error;
  EXPECT_TRUE(result->key_name);
  EXPECT_EQ(result->key_source, "audio");
  EXPECT_FALSE(result->bpm);
  EXPECT_EQ(result->bpm_source, "");
}

TEST(SongAnalysis, StopsAndFailsWithoutAResult) {
  TempFolder folder;
  const std::string path = folder.file("song.wav");
  write_click_track(path, 8.0, 120.0, {kA3, kC4, kE4});
  std::string error;
  // Polled again and again while decoding, not once at the end.
  int polls = 0;
  EXPECT_TRUE(analyse_song_file(path, "Tone Am", error, [&] { return ++polls < 0; })) << error;
  EXPECT_GT(polls, 10);
  EXPECT_FALSE(analyse_song_file(path, "Tone Am", error, [] { return true; }));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(analyse_song_file(folder.file("gone.wav"), "Tone Am", error));
  EXPECT_NE(error, "");
}

// A song longer than the player takes is refused from its header, with the
// player's own message, before its hours of audio fill the memory.
TEST(SongAnalysis, RefusesASongLongerThanThePlayerTakes) {
  TempFolder folder;
  const std::string path = folder.file("long.wav");
  studio_test::write_silent_wav(path, 31 * 60);
  std::string error;
  EXPECT_FALSE(analyse_song_file(path, "Tone Am 100bpm", error));
  EXPECT_EQ(error, too_long_message(kMaxTrackSeconds));
}

}  // namespace
}  // namespace korvex
