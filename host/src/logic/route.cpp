/*
 * Maps the current output port types to one of four route cases by fixed precedence, and gives
 * each case a fixed command text for the core.
 */
#include "route.hpp"

#include <algorithm>

namespace korvex {

RouteCase classify_route(std::span<const OutputPortType> outputs) {
  const auto any = [&](OutputPortType t) {
    return std::find(outputs.begin(), outputs.end(), t) != outputs.end();
  };
  // The checks run in precedence order, so USB audio wins even when it is listed after headphones;
  // the order of outputs does not matter.
  if (any(OutputPortType::UsbAudio)) return RouteCase::UsbAudio;
  if (any(OutputPortType::Headphones)) return RouteCase::WiredHeadphones;
  if (any(OutputPortType::BluetoothA2dp)) return RouteCase::BluetoothA2dp;
  return RouteCase::BuiltInSpeaker;
}

std::string_view route_command_text(RouteCase route) {
  switch (route) {
    case RouteCase::UsbAudio:
      return R"({"operation":"audio.setRoute","args":{"outputRoute":"usb-dac","inputRoute":"headset-mic"}})";
    case RouteCase::WiredHeadphones:
      return R"({"operation":"audio.setRoute","args":{"outputRoute":"wired-headset","inputRoute":"headset-mic"}})";
    case RouteCase::BluetoothA2dp:
      return R"({"operation":"audio.setRoute","args":{"outputRoute":"bluetooth-a2dp","inputRoute":"builtin-bottom-mic-48k"}})";
    case RouteCase::BuiltInSpeaker:
      // BuiltInSpeaker, and any value outside the enum, falls through to the speaker-safe command.
      break;
  }
  return R"({"operation":"audio.setRoute","args":{"outputRoute":"speaker-safe","inputRoute":"builtin-bottom-mic-48k"}})";
}

}  // namespace korvex
