/*
 * Shared helpers for the fuzz targets. They provide a per-process temporary directory that is
 * removed at exit, and file and WAV writers that build fixtures in it. They also check that a
 * reply is one compact JSON object with sorted keys that both the project's reader and nlohmann
 * accept, test whether the two readers agree on what is JSON, and bound-check samples. write_wav
 * encodes the samples and header into memory and then hands the bytes to write_file.
 */
#include "fuzz_support.hpp"

#include <filesystem>

namespace korvex::fuzz {

namespace {
struct TempDir {
  std::string path;
  // mkdtemp replaces the XXXXXX in place, which is why it receives the string's own buffer.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_fuzz_XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("mkdtemp", pattern);
    path = pattern;
  }
  ~TempDir() {
    // Uses the error_code overload, so removal at exit never throws.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
}  // namespace

// Created on the first call and destroyed at program exit, which deletes every fixture.
const std::string& temp_dir() {
  static TempDir dir;
  return dir.path;
}

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // Zero bytes skip fwrite, so an empty file is allowed. A failed fclose also counts as failure.
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace korvex::fuzz

#include <cstring>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace korvex::fuzz {

namespace {

// Checks every nested object recursively; the strict comparison also rejects duplicate keys.
void check_sorted(const json::Value& v, const char* reply) {
  if (v.type == json::Value::Type::Object) {
    for (std::size_t i = 1; i < v.object.size(); ++i) {
      if (!(v.object[i - 1].key < v.object[i].key)) fail("reply keys out of order", reply);
    }
    for (const json::Member& m : v.object) check_sorted(m.value, reply);
  } else if (v.type == json::Value::Type::Array) {
    for (const json::Value& e : v.array) check_sorted(e, reply);
  }
}

}  // namespace

void check_reply(const char* reply) {
  if (!reply) fail("null reply");
  const std::string_view text(reply);
  if (text.empty() || text.front() != '{' || text.back() != '}') fail("reply is not one object", text);
  // Tracks string and escape state, so whitespace inside strings is allowed but any whitespace
  // outside them fails.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      fail("reply is not compact", text);
    }
  }
  const std::optional<json::Value> ours = json::parse(text);
  if (!ours || !ours->is_object()) fail("reply does not parse", text);
  check_sorted(*ours, reply);
  // Passing false makes nlohmann return a discarded value instead of throwing.
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  if (theirs.is_discarded() || !theirs.is_object()) fail("reply rejected by nlohmann", text);
}

bool parsers_agree(std::string_view text) {
  // Input starting with a byte-order mark is treated as agreeing without parsing.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return true;
  // nlohmann stops reading at a NUL byte, so "4\0" is 4 to it.
  if (text.find('\0') != std::string_view::npos) return true;
  std::size_t opens = 0;
  // Counts brackets everywhere, even inside strings, so some shallow inputs are also skipped.
  // Input that could reach the reader's depth limit is not compared.
  for (char c : text) opens += (c == '[' || c == '{');
  if (opens >= static_cast<std::size_t>(json::kMaxDepth)) return true;
  const bool ours = json::parse(text).has_value();
  const bool theirs = !nlohmann::json::parse(text, nullptr, false).is_discarded();
  return ours == theirs;
}

}  // namespace korvex::fuzz

#include <algorithm>
#include <cmath>

namespace korvex::fuzz {

namespace {
// Little-endian, low byte first.
void put_u16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
}  // namespace

bool write_wav(const std::string& path, int format, int channels, int rate, int bits,
               const std::vector<float>& samples) {
  std::vector<std::uint8_t> data;
  for (float s : samples) {
    // Float data is stored as raw bits, unclamped, so NaN and infinity survive.
    if (format == 3) {
      std::uint32_t u;
      std::memcpy(&u, &s, 4);
      put_u32(data, u);
      continue;
    }
    const double c = std::clamp(static_cast<double>(s), -1.0, 1.0);
    if (bits == 8) {
      // 8-bit data is unsigned and offset by 128: -1.0 becomes 1 and 1.0 becomes 255.
      data.push_back(static_cast<std::uint8_t>(std::lround(c * 127.0) + 128));
    } else if (bits == 16) {
      put_u16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0))));
    } else {
      put_u32(data, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(c * 2147483647.0))));
    }
  }
  // Bytes per frame; for example, 2 channels of 16 bits give 4.
  const unsigned block_align = static_cast<unsigned>(channels * bits / 8);
  std::vector<std::uint8_t> b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts the 36 header bytes after this field plus the data.
  put_u32(b, static_cast<std::uint32_t>(36 + data.size()));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(b, 16);
  put_u16(b, static_cast<unsigned>(format));
  put_u16(b, static_cast<unsigned>(channels));
  put_u32(b, static_cast<std::uint32_t>(rate));
  put_u32(b, static_cast<std::uint32_t>(rate) * block_align);
  put_u16(b, block_align);
  put_u16(b, static_cast<unsigned>(bits));
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_u32(b, static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return write_file(path, b.data(), b.size());
}

}  // namespace korvex::fuzz

namespace korvex::fuzz {

// NaN fails, because isfinite rejects it before the magnitude check.
bool sample_ok(float x, float limit) { return std::isfinite(x) && std::fabs(x) <= limit; }

}  // namespace korvex::fuzz
