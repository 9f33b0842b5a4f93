/*
 * Tests probe_media on files made by the ffmpeg program, with tests skipped or cases dropped when
 * that program is missing. It also uses files written directly by the test helpers. The helpers
 * cover tags and duration in four containers, an untagged WAV of known length, and files that must
 * be refused with an error naming the path.
 */
#include "media_probe.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "studio_test_files.hpp"

namespace korvex {
namespace {

using studio_test::TempFolder;

// std::system returns 0 only when the shell ran the command and it exited with 0.
bool have_ffmpeg_program() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

TEST(MediaProbe, ReadsTitleArtistAndDurationFromEachContainer) {
  if (!have_ffmpeg_program()) GTEST_SKIP() << "the ffmpeg program makes the tagged files";
  TempFolder folder;
  const std::string title = "Tông Nữ - Ballad";
  const std::string artist = "Ann & Bo";
  // FLAC keeps Vorbis comments in the container, Ogg on its stream; MP3 has
  // ID3, M4A its own atoms.
  for (const char* extension : {"flac", "mp3", "opus", "m4a"}) {
    SCOPED_TRACE(extension);
    const std::string path = folder.file(std::string("tagged.") + extension);
    // Title and artist go inside single quotes on the shell line, so neither value may contain a
    // single quote.
    const std::string command = "ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:duration=2.5 -ac 2"
                                " -metadata title='" + title + "' -metadata artist='" + artist + "' '" + path +
                                "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string error;
    const auto info = probe_media(path, error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->title, title);
    EXPECT_EQ(info->artist, artist);
    // MP3 without a length header is estimated from its bit rate.
    EXPECT_NEAR(static_cast<double>(info->duration_ms), 2500.0, 50.0);
  }
}

TEST(MediaProbe, AnUntaggedWavHasEmptyTagsAndItsExactLength) {
  TempFolder folder;
  const std::string path = folder.file("plain.wav");
  // 44100 * 3 / 2 = 66150 frames at 44100 Hz is exactly 1500 ms.
  studio_test::write_wav(path, 44100, 2, 44100 * 3 / 2, studio_test::WavSamples::Int16,
                         [](std::size_t, int) { return 0.0f; });
  std::string error;
  const auto info = probe_media(path, error);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->title, "");
  EXPECT_EQ(info->artist, "");
  EXPECT_EQ(info->duration_ms, 1500);
}

TEST(MediaProbe, RefusesWhatIsNotAnAudioFile) {
  TempFolder folder;
  const std::string notes = folder.file("notes.txt");
  studio_test::write_text(notes, "Verse one, chorus, verse two.\n");
  const std::string fake = folder.file("fake.wav");
  // Text behind a .wav name: the content decides, not the extension.
  studio_test::write_text(fake, "RIFF? no, just text pretending to be a wave file\n");
  struct Case {
    std::string path;
    const char* error_part;
  };
  std::vector<Case> cases = {{notes, "not an audio file"}, {fake, "not an audio file"},
                             {folder.file("missing.flac"), "No such file or directory"}};
  // A picture opens fine but holds no audio stream.
  const std::string picture = folder.file("cover.png");
  if (have_ffmpeg_program() &&
      std::system(("ffmpeg -nostdin -y -v error -f lavfi -i color=c=red:s=16x16 -frames:v 1 '" + picture +
                   "' >/dev/null 2>&1").c_str()) == 0)
    cases.push_back({picture, "not an audio file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(probe_media(c.path, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // Every error names the path it is about.
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace korvex
