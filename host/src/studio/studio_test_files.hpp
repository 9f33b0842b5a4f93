// Files the studio tests make at run time in a folder of their own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace korvex::studio_test {

// A fresh folder under the system's temporary one, removed with its files.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx_studio_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    // A test may have made a folder unreadable on purpose.
    for (const auto& p : std::filesystem::recursive_directory_iterator(path_, ec)) {
      std::filesystem::permissions(p.path(), std::filesystem::perms::owner_all, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

  // Names of the files now in the folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, making its folders.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

enum class WavSamples { Int16, Float32 };

// A canonical 44-byte-header WAV; sample(frame, channel) in -1..1.
inline void write_wav(const std::string& path, int rate, int channels, std::size_t frames, WavSamples kind,
                      const std::function<float(std::size_t, int)>& sample) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint16_t bytes = kind == WavSamples::Int16 ? 2 : 4;
  const auto block = static_cast<std::uint16_t>(bytes * channels);
  const auto data = static_cast<std::uint32_t>(frames * block);
  out.write("RIFF", 4); u32(36 + data); out.write("WAVE", 4);
  out.write("fmt ", 4); u32(16); u16(kind == WavSamples::Int16 ? 1 : 3); u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate)); u32(static_cast<std::uint32_t>(rate) * block); u16(block);
  u16(static_cast<std::uint16_t>(bytes * 8));
  out.write("data", 4); u32(data);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      const float v = sample(i, c);
      if (kind == WavSamples::Int16) {
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
        out.write(reinterpret_cast<const char*>(&s), 2);
      } else {
        out.write(reinterpret_cast<const char*>(&v), 4);
      }
    }
  }
}

// `seconds` of 16-bit mono silence at 8 kHz: a long song in a small file
// (31 minutes is 30 MB).
inline void write_silent_wav(const std::string& path, std::uint32_t seconds) {
  constexpr std::uint32_t kRate = 8000;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = seconds * kRate * 2;
  out.write("RIFF", 4); u32(36 + data); out.write("WAVE", 4);
  out.write("fmt ", 4); u32(16); u16(1); u16(1); u32(kRate); u32(kRate * 2); u16(2); u16(16);
  out.write("data", 4); u32(data);
  const std::vector<char> second(kRate * 2, 0);
  for (std::uint32_t i = 0; i < seconds; ++i) out.write(second.data(), static_cast<std::streamsize>(second.size()));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Level of a stretch in dB relative to full scale (a full-scale sine is -3).
inline double rms_db(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(x.size(), 1)) + 1e-30);
}

// Power of one frequency in a stretch (Goertzel), for telling tones apart.
inline double tone_power(std::span<const float> x, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  const double k = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (const float v : x) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

}  // namespace korvex::studio_test
