// The three title operations with arbitrary bytes (valid UTF-8 or not).
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/title_parsing.hpp"
#include "fuzz_support.hpp"

namespace {

// Note names that use sharps only, indexed by key_index 0..11. Both checks below rebuild names
// from this table, so a flat spelling in a result would never match it.
const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Fails the run unless key_index is within 0..11 and scale_id is the name at that index plus
// _Minor or _Major. For example, index 9 in minor must read "A_Minor".
void check_scale(const korvex::ScaleInfo& s, std::string_view input) {
  if (s.key_index > 11) korvex::fuzz::fail("key index beyond 11", input);
  const std::string expected = std::string(kNames[s.key_index]) + (s.minor ? "_Minor" : "_Major");
  if (s.scale_id != expected) korvex::fuzz::fail("scale id does not match index and mode", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> key = korvex::parse_key_from_title(text)) {
    // Every result names a key that reads back with its own mode.
    const korvex::ScaleInfo s = korvex::scale_info_from_short_key(*key);
    check_scale(s, text);
    // A key result must reread in its own mode and rebuild exactly. For example, "C#m" gives index
    // 1, minor, and "C#" plus "m" gives back "C#m".
    if (s.minor != (key->back() == 'm')) korvex::fuzz::fail("key result reads back in another mode", text);
    if (std::string(kNames[s.key_index]) + (s.minor ? "m" : "") != *key)
      korvex::fuzz::fail("key result is not a sharp key name", text);
  }
  if (const std::optional<std::uint32_t> bpm = korvex::parse_bpm_from_title(text)) {
    if (*bpm < 55 || *bpm > 190) korvex::fuzz::fail("tempo outside 55..190", text);
  }
  // The raw bytes are also read as a short key, so any input must still yield a consistent
  // ScaleInfo.
  check_scale(korvex::scale_info_from_short_key(text), text);
  return 0;
}
