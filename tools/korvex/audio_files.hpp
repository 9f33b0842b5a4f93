// Reading audio the way the beat player does, and writing WAV or FLAC.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sndfile.h>

#include "decoder/beat_decoder.hpp"

namespace korvex::cli {

// The whole file at 48000 Hz stereo, at most kMaxTrackSeconds long. `what`
// names the file in the error ("vocal", "beat"); a failure throws an input
// error.
DecodedTrack decode_file(const std::string& path, std::string_view what);

// Average of the two channels.
std::vector<float> mono_mix(const DecodedTrack& track);

// Left, right, left, right, ...
std::vector<float> interleave(const DecodedTrack& track);

// The file's name without folder and last extension ("Song Tone Am" for
// "/x/Song Tone Am.mp3").
std::string file_stem(const std::string& path);

enum class Encoding { Automatic, Float, Pcm16, Pcm24 };

// Reads "float", "pcm16", "pcm24"; throws a usage error otherwise.
Encoding parse_encoding(const std::string& text);

// A 48 kHz stereo file written frame by frame. The container comes from
// the extension (.wav, .flac); WAV defaults to 32-bit float so nothing is
// rounded, FLAC to 24-bit.
class SoundFileWriter {
 public:
  // Messages name `shown` when given (the file this one will become).
  SoundFileWriter(const std::string& path, Encoding encoding, const std::string& shown = {});
  ~SoundFileWriter();
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;

  void write(const float* interleaved, std::size_t frames);
  // Flushes and closes; a failure throws.
  void close();

 private:
  std::string shown_;
  SNDFILE* file_ = nullptr;
};

// Throws a usage error unless the path ends in .wav or .flac.
void check_sound_file_extension(const std::string& path, const std::string& option);

}  // namespace korvex::cli
