// The window's state as the studio keeps it between launches.
#pragma once

#include <nlohmann/json.hpp>

namespace korvex {

struct WindowState {
  bool fullscreen = true;
  int width = 1280;
  int height = 800;
};

// Read from a stored setting: anything missing, of the wrong kind or out of
// reason (a size under 320 or over 16384) keeps its default.
WindowState window_state_from_setting(const nlohmann::json& value);
nlohmann::json window_state_setting(const WindowState& state);

}  // namespace korvex
