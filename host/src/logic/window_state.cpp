/*
 * Converts WindowState to and from its stored JSON setting; reading falls back to the struct's
 * defaults field by field.
 */
#include "window_state.hpp"

namespace korvex {
namespace {

int size_or(const nlohmann::json& value, const char* name, int fallback) {
  const auto it = value.find(name);
  // Only an integer JSON number in 320..16384 is taken; 1024.5, a string or 99999 all give the
  // fallback.
  if (it == value.end() || !it->is_number_integer()) return fallback;
  const auto v = it->get<long long>();
  return v >= 320 && v <= 16384 ? static_cast<int>(v) : fallback;
}

}  // namespace

WindowState window_state_from_setting(const nlohmann::json& value) {
  WindowState s;
  // A null, an array or any other non-object keeps every default.
  if (!value.is_object()) return s;
  if (const auto it = value.find("fullscreen"); it != value.end() && it->is_boolean()) s.fullscreen = it->get<bool>();
  s.width = size_or(value, "width", s.width);
  s.height = size_or(value, "height", s.height);
  return s;
}

nlohmann::json window_state_setting(const WindowState& state) {
  return {{"fullscreen", state.fullscreen}, {"width", state.width}, {"height", state.height}};
}

}  // namespace korvex
