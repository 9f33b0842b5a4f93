// The text parameters, worked out into flags and numbers in one place.
// Each holder keeps a TextSettingWatch, so a text is searched only when it
// changes, never per sample.
#pragma once

#include <cstdint>
#include <string_view>

#include "primitives/text_watch.hpp"

namespace korvex {

// The DJ effect names a mode text may contain; a text can name several.
// Matched case-sensitively anywhere in the text.
enum class DjMode : std::uint32_t {
  kShimmer = 1u << 0,
  kChorus = 1u << 1,
  kReverse = 1u << 2,
  kUpDown = 1u << 3,  // "Up-Down"
  kRamp = 1u << 4,
  kRiser = 1u << 5,
  kSlapback = 1u << 6,
  kPingPong = 1u << 7,  // "Ping-Pong"
  kAccel = 1u << 8,
  kMelodic = 1u << 9,
  kChipmunk = 1u << 10,
  kMonster = 1u << 11,
  kMegaphone = 1u << 12,
  kBeatGate = 1u << 13,
  kChop = 1u << 14,
};

class DjModes {
 public:
  DjModes() = default;
  explicit DjModes(std::uint32_t bits) : bits_(bits) {}
  // Whether the text names any of the given modes.
  template <typename... M>
  bool any(M... modes) const {
    return (bits_ & (static_cast<std::uint32_t>(modes) | ...)) != 0;
  }
  std::uint32_t bits() const { return bits_; }

 private:
  std::uint32_t bits_ = 0;
};

DjModes parse_dj_modes(std::string_view text);

// Beats per repeat of an echo note division ("1/4D" = dotted quarter);
// any text not listed (including "1/8") is an eighth.
float note_division_beats(std::string_view text);

// Caches what a text setting parses to, re-parsing only on change.
template <typename T, T (*Parse)(std::string_view)>
class TextSettingWatch {
 public:
  const T& get(std::string_view text) {
    if (watch_.changed(text)) value_ = Parse(text);
    return value_;
  }

 private:
  TextWatch watch_;
  T value_{};
};

using DjModeWatch = TextSettingWatch<DjModes, parse_dj_modes>;
using NoteDivisionWatch = TextSettingWatch<float, note_division_beats>;

}  // namespace korvex
