// Which of the four route commands the current outputs call for.
#pragma once

#include <span>
#include <string_view>

#include "platform.hpp"

namespace korvex {

enum class RouteCase : uint8_t { UsbAudio, WiredHeadphones, BluetoothA2dp, BuiltInSpeaker };

// USB audio wins over headphones, headphones over Bluetooth A2DP; no outputs,
// or none of those kinds, means the built-in speaker.
RouteCase classify_route(std::span<const OutputPortType> outputs);

// The exact command text sent to the core for a route case.
std::string_view route_command_text(RouteCase route);

}  // namespace korvex
