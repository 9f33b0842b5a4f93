// Names of the twelve pitch classes and of the 24 keys built on them.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvex {

// Pitch classes 0..11 with C = 0; sharps only.
inline constexpr std::array<std::string_view, 12> kNoteNames = {
    "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Short key name of pitch class key mod 12: "C#", or "C#m" for minor. The
// view refers to static storage, so the audio thread can hand it out.
std::string_view key_name(std::size_t key, bool minor);

// "C#_Minor", "D_Major", ... for pitch class key mod 12.
std::string scale_id_for(std::size_t key, bool minor);

}  // namespace korvex
