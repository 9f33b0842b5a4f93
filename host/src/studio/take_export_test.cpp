#include "take_export.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <thread>
#include <numbers>
#include <span>
#include <string>

#include "decoder/beat_decoder.hpp"
#include "studio_test_files.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace korvex {
namespace {

using studio_test::TempFolder;
using studio_test::WavSamples;

constexpr double kPi = std::numbers::pi;
constexpr float kAmplitude = 0.25118864f;  // -12 dBFS
// The sine's RMS level: peak -12 dBFS, less 3.01 dB.
const double kExpectedRmsDb = 20.0 * std::log10(static_cast<double>(kAmplitude) / std::sqrt(2.0));

struct Written {
  std::string codec;
  int rate = 0;
  int channels = 0;
  int bits = 0;  // of the samples, where the codec tells
};

// What the container says its audio is.
Written inspect(const std::string& path) {
  Written w;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return w;
  if (avformat_find_stream_info(fmt, nullptr) >= 0) {
    const int i = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (i >= 0) {
      const AVCodecParameters* p = fmt->streams[i]->codecpar;
      w.codec = avcodec_get_name(p->codec_id);
      w.rate = p->sample_rate;
      w.channels = p->ch_layout.nb_channels;
      w.bits = p->bits_per_raw_sample;
    }
  }
  avformat_close_input(&fmt);
  return w;
}

struct FormatCase {
  ExportFormat format;
  const char* extension;
  const char* codec;         // as the container reports it
  int max_length_error;      // frames at 48 kHz, after the decoder's trimming
  double max_level_error_db;
};

// Lossless formats must come back sample-exact in length and level. LAME
// and Opus mark their priming and padding, which the decoder trims; the MP4
// muxer marks the AAC priming but not the last frame's padding, so M4A may
// run up to one AAC frame (1024 frames at the source's rate) long.
const FormatCase kFormats[] = {
    {ExportFormat::Wav, "wav", "pcm_s16le", 0, 0.01},
    {ExportFormat::Flac, "flac", "flac", 0, 0.01},
    {ExportFormat::Mp3, "mp3", "mp3", 8, 0.5},
    {ExportFormat::M4a, "m4a", "aac", 1120, 0.5},
    {ExportFormat::Opus, "opus", "opus", 8, 0.5},
};

std::string make_sine_take(const TempFolder& folder, const std::string& name, int rate, int channels,
                           double seconds, WavSamples kind) {
  const std::string path = folder.file(name);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  studio_test::write_wav(path, rate, channels, frames, kind, [&](std::size_t i, int c) {
    const double hz = c == 0 ? 440.0 : 660.0;
    return kAmplitude * static_cast<float>(std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate));
  });
  return path;
}

TEST(TakeExport, EachFormatKeepsLengthLevelAndChannelOrder) {
  TempFolder folder;
  const std::string source = make_sine_take(folder, "take.wav", 48000, 2, 3.0, WavSamples::Float32);
  constexpr std::size_t kFrames = 3 * 48000;
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.extension);
    const std::string output = folder.file(std::string("export.") + c.extension);
    std::string error;
    ASSERT_TRUE(export_take(source, c.format, output, error)) << error;

    const Written written = inspect(output);
    EXPECT_EQ(written.codec, c.codec);
    EXPECT_EQ(written.rate, 48000);
    EXPECT_EQ(written.channels, 2);
    // A float take keeps 24 bits in FLAC.
    if (c.format == ExportFormat::Flac) {
      EXPECT_EQ(written.bits, 24);
    }

    const DecodeOutcome back = decode_beat_file(output);
    ASSERT_TRUE(back.track) << back.error;
    const std::vector<float>& left = back.track->left;
    const std::vector<float>& right = back.track->right;
    const auto length_error = static_cast<long>(left.size()) - static_cast<long>(kFrames);
    EXPECT_LE(std::labs(length_error), c.max_length_error) << "decoded " << left.size() << " frames";

    // The middle second: clear of the codecs' start-up and tail.
    ASSERT_GE(left.size(), kFrames - 48000);
    const std::span<const float> mid_l(left.data() + 48000, 48000);
    const std::span<const float> mid_r(right.data() + 48000, 48000);
    const double level_l = studio_test::rms_db(mid_l);
    const double level_r = studio_test::rms_db(mid_r);
    EXPECT_NEAR(level_l, kExpectedRmsDb, c.max_level_error_db);
    EXPECT_NEAR(level_r, kExpectedRmsDb, c.max_level_error_db);
    // 440 Hz left, 660 Hz right, each far above the other side's tone.
    EXPECT_GT(studio_test::tone_power(mid_l, 440, 48000), 1000.0 * studio_test::tone_power(mid_l, 660, 48000));
    EXPECT_GT(studio_test::tone_power(mid_r, 660, 48000), 1000.0 * studio_test::tone_power(mid_r, 440, 48000));
    std::printf("[ measured ] %-4s %zu frames (%+ld), left %.3f dB, right %.3f dB (expected %.3f)\n",
                c.extension, left.size(), length_error, level_l, level_r, kExpectedRmsDb);
  }
  // Only the source and the five exports: no temporary file stays behind.
  EXPECT_EQ(folder.names().size(), 1u + std::size(kFormats));
}

TEST(TakeExport, KeepsTheRateAndChannelsOfAMonoTakeAndReplacesAnOldExport) {
  TempFolder folder;
  const std::string source = make_sine_take(folder, "mono.wav", 44100, 1, 1.0, WavSamples::Int16);
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(c.extension);
    const std::string output = folder.file(std::string("export.") + c.extension);
    studio_test::write_text(output, "an older export");
    std::string error;
    ASSERT_TRUE(export_take(source, c.format, output, error)) << error;
    const Written written = inspect(output);
    EXPECT_EQ(written.codec, c.codec);
    EXPECT_EQ(written.rate, c.format == ExportFormat::Opus ? 48000 : 44100);
    EXPECT_EQ(written.channels, 1);
    if (c.format == ExportFormat::Flac) {
      EXPECT_EQ(written.bits, 16);
    }
    const DecodeOutcome back = decode_beat_file(output);
    ASSERT_TRUE(back.track) << back.error;
    // One second at 44.1 kHz, as the decoder brings it to 48 kHz.
    const auto length_error = static_cast<long>(back.track->left.size()) - 48000L;
    EXPECT_LE(std::labs(length_error), c.max_length_error) << "decoded " << back.track->left.size() << " frames";
  }
  EXPECT_EQ(folder.names().size(), 1u + std::size(kFormats));
}

TEST(TakeExport, AFailedExportLeavesNoFileAndKeepsTheOldOne) {
  TempFolder folder;
  const std::string take = make_sine_take(folder, "take.wav", 48000, 2, 0.5, WavSamples::Int16);
  const std::string take_bytes = studio_test::read_text(take);
  const std::string surround = folder.file("surround.wav");
  studio_test::write_wav(surround, 48000, 3, 4800, WavSamples::Int16, [](std::size_t, int) { return 0.1f; });
  const std::string notes = folder.file("notes.txt");
  studio_test::write_text(notes, "not a take\n");
  const std::string existing = folder.file("existing.mp3");
  studio_test::write_text(existing, "an older export");

  struct Case {
    const char* what;
    std::string source;
    ExportFormat format;
    std::string output;
    const char* error_part;
  };
  const Case cases[] = {
      {"missing source", folder.file("gone.wav"), ExportFormat::Mp3, existing, "No such file"},
      {"text source", notes, ExportFormat::Mp3, existing, "not an audio file"},
      // Fails at the encoder, after the temporary file exists.
      {"three channels to MP3", surround, ExportFormat::Mp3, existing, "MP3"},
      {"missing folder", take, ExportFormat::Flac, folder.file("gone/take.flac"), "cannot write in"},
      {"onto its source", take, ExportFormat::Wav, take, "own source"},
      {"onto its source by another name", take, ExportFormat::Wav, (folder.path() / "." / "take.wav").string(),
       "own source"},
  };
  const std::set<std::string> before = folder.names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(export_take(c.source, c.format, c.output, error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(folder.names(), before);
    EXPECT_EQ(studio_test::read_text(existing), "an older export");
    EXPECT_EQ(studio_test::read_text(take), take_bytes);
  }
}

// Only a regular file is read as a source (a FIFO would hold the export
// for ever), a source longer than the limit is refused, and a stop asked
// between packets ends the export: each leaves the old target as it was
// and no partial file.
TEST(TakeExport, RefusedOrStoppedExportsKeepTheOldTarget) {
  TempFolder folder;
  const std::string take = make_sine_take(folder, "take.wav", 48000, 2, 3.0, WavSamples::Int16);
  const std::string fifo = folder.file("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that hands a reader a few bytes and the end of the stream.
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, "RIFF", 4);
    ::close(fd);
  });
  const std::string existing = folder.file("existing.mp3");
  studio_test::write_text(existing, "an older export");

  int polls = 0;
  struct Case {
    const char* what;
    std::string source;
    ExportControl control;
    const char* error_part;
  };
  const Case cases[] = {
      {"a FIFO", fifo, {}, "not a regular file"},
      {"a folder", folder.path().string(), {}, "Is a directory"},
      {"longer than the limit", take, ExportControl{2, {}}, "longer than 2 seconds"},
      {"stopped midway", take, ExportControl{0, [&] { return ++polls > 5; }}, "cancelled"},
  };
  const std::set<std::string> before = folder.names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(export_take(c.source, ExportFormat::Mp3, existing, error, c.control));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(folder.names(), before);
    EXPECT_EQ(studio_test::read_text(existing), "an older export");
  }
  EXPECT_EQ(polls, 6);  // polled between packets until it said stop

  // The writer still waits for a reader: be one, briefly.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
}

TEST(TakeExport, FormatNames) {
  EXPECT_EQ(export_format_from_name("wav"), ExportFormat::Wav);
  EXPECT_EQ(export_format_from_name("flac"), ExportFormat::Flac);
  EXPECT_EQ(export_format_from_name("mp3"), ExportFormat::Mp3);
  EXPECT_EQ(export_format_from_name("m4a"), ExportFormat::M4a);
  EXPECT_EQ(export_format_from_name("opus"), ExportFormat::Opus);
  for (const char* unknown : {"", "ogg", "aac", "wave", "mp3 "}) EXPECT_FALSE(export_format_from_name(unknown)) << unknown;
}

}  // namespace
}  // namespace korvex
