/*
 * Turns two text parameters into numbers: parse_dj_modes sets one bit for each DJ effect name
 * found anywhere in the mode text, and note_division_beats maps an exact echo division text to
 * beats per repeat. Both are plain functions so that TextSettingWatch can hold them as template
 * arguments and call them only when a text changes.
 */
#include "primitives/text_settings.hpp"

#include <utility>

namespace korvex {

DjModes parse_dj_modes(std::string_view text) {
  static constexpr std::pair<std::string_view, DjMode> kNames[] = {
      {"Shimmer", DjMode::kShimmer},   {"Chorus", DjMode::kChorus},
      {"Reverse", DjMode::kReverse},   {"Up-Down", DjMode::kUpDown},
      {"Ramp", DjMode::kRamp},         {"Riser", DjMode::kRiser},
      {"Slapback", DjMode::kSlapback}, {"Ping-Pong", DjMode::kPingPong},
      {"Accel", DjMode::kAccel},       {"Melodic", DjMode::kMelodic},
      {"Chipmunk", DjMode::kChipmunk}, {"Monster", DjMode::kMonster},
      {"Megaphone", DjMode::kMegaphone}, {"BeatGate", DjMode::kBeatGate},
      {"Chop", DjMode::kChop},
  };
  std::uint32_t bits = 0;
  for (const auto& [name, mode] : kNames) {
    // A plain substring search, so one text can set several bits and separators do not matter, but
    // the hyphen does: "UpDown" sets nothing.
    if (text.find(name) != std::string_view::npos) bits |= static_cast<std::uint32_t>(mode);
  }
  return DjModes(bits);
}

float note_division_beats(std::string_view d) {
  if (d == "1/2") return 2.0f;
  if (d == "1/4") return 1.0f;
  if (d == "1/4D") return 1.5f;
  if (d == "1/2T") return 1.333333f;
  if (d == "1/8D") return 0.75f;
  if (d == "1/4T") return 0.666667f;
  if (d == "1/8T") return 0.333333f;
  if (d == "1/16") return 0.25f;
  // Only exact matches are listed, so "1/8", "" and "1/4 " with a trailing space all end here as
  // an eighth.
  return 0.5f;
}

}  // namespace korvex
