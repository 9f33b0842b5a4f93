// Key and tempo labels in karaoke song titles ("Tone C#m", "[Am]",
// "Tông Nữ", "128 BPM").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// Short key name ("C#m", "Am", "F#", "C", ...) of the first key label in
// priority order that stands as a word of its own in the title, after the
// phrases that name a version or range rather than a key are wiped.
// When none does, the first label in the title of a form the priority
// list lacks: "Tone G#", "Tông A#m", "Tone Nữ Gm", "Key: Ab", "Bb major",
// "La thứ", "Do truong".
// Titles are UTF-8; lower-casing is full Unicode, matching is byte for byte
// without normalisation.
std::optional<std::string> parse_key_from_title(std::string_view title);

// Tempo written next to "bpm" ("128 BPM", "120bpm", "bpm: 100"), 55..190.
std::optional<std::uint32_t> parse_bpm_from_title(std::string_view title);

struct ScaleInfo {
  std::size_t key_index = 2;  // pitch class, C = 0
  bool minor = false;
  std::string scale_id;       // "C#_Minor"
};

// Reads a short key name ("C#m", "Bbm", "G_Minor", "E Major"). Unreadable
// names give D (index 2) in the mode the text suggests.
ScaleInfo scale_info_from_short_key(std::string_view key);

}  // namespace korvex
