// 16-bit PCM WAV files for the host's tests to play.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace korvex::testing {

// A canonical 44-byte-header WAV of interleaved 16-bit samples.
inline void write_wav16(const std::string& path, uint32_t rate, uint16_t channels,
                        const std::vector<int16_t>& interleaved) {
  const uint32_t data_bytes = static_cast<uint32_t>(interleaved.size() * 2);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * 2u * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  out.write(reinterpret_cast<const char*>(interleaved.data()), data_bytes);
}

}  // namespace korvex::testing
