/*
 * Wraps the beat player's decoder and libsndfile for the command-line tool. decode_file decodes a
 * whole file under a length cap and turns a decoder failure into an input error. mono_mix and
 * interleave flatten the decoded left and right channels, for analysis or for writing.
 * parse_encoding and check_sound_file_extension turn option text into an Encoding or a usage
 * error. SoundFileWriter picks its container from the extension, takes interleaved stereo frames
 * through write, and reports a failed finish only through close, since the destructor closes
 * without checking.
 */
#include "audio_files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli_error.hpp"

namespace korvex::cli {

namespace {

// Lower-cases only the last extension, so "Mix.WAV" gives ".wav" and "a.tar.flac" gives ".flac". A
// path with no extension gives an empty string. The cast to unsigned char keeps std::tolower
// defined for bytes above 127.
std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

// The message reads like "beat 'x.mp3': " followed by the decoder's own error text. The move hands
// the decoded samples out of the outcome.
DecodedTrack decode_file(const std::string& path, std::string_view what) {
  // The studio's own limit: a longer file would be held whole in memory.
  DecodeOptions options;
  options.max_seconds = kMaxTrackSeconds;
  DecodeOutcome outcome = decode_beat_file(path, options);
  if (!outcome.track) throw input_error(std::string(what) + " '" + path + "': " + outcome.error);
  return std::move(*outcome.track);
}

std::vector<float> mono_mix(const DecodedTrack& track) {
  // When the channels differ in length, the longer one's tail is dropped: 1000 left and 998 right
  // samples give 998 mono samples.
  const std::size_t n = std::min(track.left.size(), track.right.size());
  std::vector<float> mono(n);
  for (std::size_t i = 0; i < n; ++i) mono[i] = 0.5f * (track.left[i] + track.right[i]);
  return mono;
}

std::vector<float> interleave(const DecodedTrack& track) {
  const std::size_t n = std::min(track.left.size(), track.right.size());
  // Two floats per frame, so 998 frames become 1996 values.
  std::vector<float> out(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = track.left[i];
    out[2 * i + 1] = track.right[i];
  }
  return out;
}

std::string file_stem(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

Encoding parse_encoding(const std::string& text) {
  if (text == "float") return Encoding::Float;
  if (text == "pcm16") return Encoding::Pcm16;
  if (text == "pcm24") return Encoding::Pcm24;
  throw usage_error("--encoding: expected float, pcm16 or pcm24, got '" + text + "'");
}

void check_sound_file_extension(const std::string& path, const std::string& option) {
  const std::string ext = lower_extension(path);
  if (ext != ".wav" && ext != ".flac") {
    throw usage_error(option + ": '" + path + "' must end in .wav or .flac");
  }
}

SoundFileWriter::SoundFileWriter(const std::string& path, Encoding encoding, const std::string& shown)
    : shown_(shown.empty() ? path : shown) {
  const bool flac = lower_extension(path) == ".flac";
  int sub = 0;
  switch (encoding) {
    // Automatic follows the container: FLAC gets 24-bit integers and WAV gets 32-bit float.
    case Encoding::Automatic: sub = flac ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT; break;
    case Encoding::Float:
      // Only an explicit float request can clash with FLAC; Automatic never picks float there.
      if (flac) throw usage_error("--encoding float: FLAC holds integer samples only ('" + shown_ + "')");
      sub = SF_FORMAT_FLOAT;
      break;
    case Encoding::Pcm16: sub = SF_FORMAT_PCM_16; break;
    case Encoding::Pcm24: sub = SF_FORMAT_PCM_24; break;
  }
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = (flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | sub;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle yet, sf_strerror(nullptr) reports why the last sf_open failed.
  if (!file_) throw input_error("cannot write '" + shown_ + "': " + sf_strerror(nullptr));
  // Integer files saturate instead of wrapping round.
  if (sub != SF_FORMAT_FLOAT) sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

SoundFileWriter::~SoundFileWriter() {
  if (file_) sf_close(file_);
}

// frames counts stereo frames, so `interleaved` must hold 2 * frames floats.
void SoundFileWriter::write(const float* interleaved, std::size_t frames) {
  if (frames == 0) return;
  const auto n = static_cast<sf_count_t>(frames);
  // A short count from libsndfile is treated as a failed write.
  if (sf_writef_float(file_, interleaved, n) != n) {
    throw input_error("cannot write '" + shown_ + "': " + sf_strerror(file_));
  }
}

void SoundFileWriter::close() {
  if (!file_) return;
  // file_ is cleared before sf_close, so the destructor cannot close the handle a second time even
  // when this throws.
  SNDFILE* f = file_;
  file_ = nullptr;
  if (sf_close(f) != 0) throw input_error("cannot finish '" + shown_ + "'");
}

}  // namespace korvex::cli
