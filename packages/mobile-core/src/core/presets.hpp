// Named presets and reverb modes: recognised by fragments of their names,
// each writes a small set of fields on top of the current record.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "params/dsp_params.hpp"

namespace korvex {

inline constexpr std::string_view kDefaultPresetName = "Sân khấu 3D";
inline constexpr std::string_view kDefaultReverbModeName = "6-Stage 3D";

// The names offered to the singer. Any other name still applies (the
// catch-all rule), but nothing chose it on purpose.
inline constexpr std::string_view kPresetNames[] = {
    "Sân khấu 3D", "7-Studio MK2", "8-Studio Legacy", "Phòng thu cổ", "PK", "Nói", "Bolero", "Trữ Tình", "Studio"};
inline constexpr std::string_view kReverbModeNames[] = {
    "1-Tắt Vang", "off", "dry", "4-Smooth Reverb", "5-Deep Reverb", "6-Stage 3D", "7-Studio MK2", "8-Studio Legacy", "Room"};

// Both return whether the name was recognised: it matched a named rule, or
// it is the catch-all's own name ("Studio", "Room").
bool apply_preset(DspParams& p, std::string_view name);
bool apply_reverb_mode(DspParams& p, std::string_view mode);

// "Unknown preset \"X\"; known: A, B, ..." for a reply or an error line.
std::string unknown_name_warning(std::string_view what, std::string_view name,
                                 std::span<const std::string_view> known);

}  // namespace korvex
