// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvex::fuzz {

// Stops the run with a message; libFuzzer records the input that got here.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// A private directory for files the targets write, removed at exit.
const std::string& temp_dir();

// Writes bytes to a file; false when it cannot.
bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size);

}  // namespace korvex::fuzz

namespace korvex::fuzz {

// A reply of the command channel must be one JSON object, written compactly
// with the keys of every object in ascending byte order, readable by an
// independent parser, with no NUL inside.
void check_reply(const char* reply);

// True when our JSON reader and nlohmann agree on whether `text` is one
// JSON value; differences that are deliberate (nesting deeper than our
// limit, a byte-order mark) count as agreement.
bool parsers_agree(std::string_view text);

// Whether a sample is acceptable for an output bounded by `limit`: finite
// and within it, whatever values the record was given.
bool sample_ok(float x, float limit);

}  // namespace korvex::fuzz

#include <vector>

namespace korvex::fuzz {

// A RIFF/WAVE file: format 1 (integer PCM of 8, 16 or 32 bits) or 3 (32-bit
// float); `samples` interleaved, as floats in -1..1 (or beyond for float).
bool write_wav(const std::string& path, int format, int channels, int rate, int bits,
               const std::vector<float>& samples);

}  // namespace korvex::fuzz
