// Named presets and reverb modes: recognised by fragments of their names,
// each writes a small set of fields on top of the current record.
#pragma once

#include <string_view>

#include "params/dsp_params.hpp"

namespace korvex {

inline constexpr std::string_view kDefaultPresetName = "Sân khấu 3D";
inline constexpr std::string_view kDefaultReverbModeName = "6-Stage 3D";

void apply_preset(DspParams& p, std::string_view name);
void apply_reverb_mode(DspParams& p, std::string_view mode);

}  // namespace korvex
