// The commands that set an engine's parameters before a render. They are
// checked here first: the engine takes a rejected update silently, but a
// command line with a misspelt name or a wrong value must stop the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvex::cli {

struct RenderSettings {
  std::optional<std::string> preset;
  std::optional<std::string> reverb_mode;
  std::optional<std::string> params_file;  // a JSON overlay
  std::vector<std::string> sets;           // "key=value", in order
  // The beat's key shift: "studio" (reads ahead) or "live" (granular); the
  // player's command takes it, after the envelopes below.
  std::optional<std::string> beat_shift_quality;
};

// Command envelopes in the order they apply: preset, reverb mode, the
// overlay file, then each --set. Throws a usage error for a bad --set and
// an input error for an unreadable or wrong overlay file.
std::vector<std::string> setting_envelopes(const RenderSettings& settings);

}  // namespace korvex::cli
