/*
 * Turns a pitch class and a mode into a short key name or a scale id.
 */
#include "analysis/key_names.hpp"

namespace korvex {
namespace {

constexpr std::array<std::string_view, 24> kKeyNames = {
    "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B",
    "Cm", "C#m", "Dm", "D#m", "Em", "Fm", "F#m", "Gm", "G#m", "Am", "A#m", "Bm"};

}  // namespace

std::string_view key_name(std::size_t key, bool minor) {
  // Minor names follow the twelve majors, so key 14, minor, reads index 2 + 12, "Dm".
  return kKeyNames[key % 12 + (minor ? 12 : 0)];
}

std::string scale_id_for(std::size_t key, bool minor) {
  std::string id(kNoteNames[key % 12]);
  id += minor ? "_Minor" : "_Major";
  return id;
}

}  // namespace korvex
