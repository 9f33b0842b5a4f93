/*
 * Turns the route enums into their text names, writes a routing state as a JSON object, and maps
 * an output-route string to a whole routing state. classify starts from the struct's defaults
 * (wired headset, headset mic, profile 1, no fallback, no warning) and changes only the fields a
 * recognized route needs; write_json then names both routes through to_text.
 */
#include "core/routing.hpp"

namespace korvex {

std::string_view to_text(MobileInputRoute r) {
  switch (r) {
    case MobileInputRoute::HeadsetMic48k: return "headset_mic48k";
    case MobileInputRoute::UsbMic48k: return "usb_mic48k";
    case MobileInputRoute::BuiltinBottomMic48k: return "builtin_bottom_mic48k";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer; it falls back
  // to the default input route's name.
  return "headset_mic48k";
}

std::string_view to_text(MobileOutputRoute r) {
  switch (r) {
    case MobileOutputRoute::WiredHeadset: return "wired_headset";
    case MobileOutputRoute::UsbDac: return "usb_dac";
    case MobileOutputRoute::BluetoothA2dp: return "bluetooth_a2dp";
    case MobileOutputRoute::Speaker: return "speaker";
  }
  // Same fallback for an out-of-range output value: the default route's name.
  return "wired_headset";
}

void MobileRoutingState::write_json(json::Writer& w) const {
  // Keys go out in alphabetical order, and the test compares that exact text.
  w.begin_object();
  w.key("bluetooth_a2dp_mic_fallback").boolean(bluetooth_a2dp_mic_fallback);
  w.key("hardware_input_profile").u64(hardware_input_profile);
  w.key("input_route").string(to_text(input_route));
  w.key("output_route").string(to_text(output_route));
  w.key("warning_message").optional_string(warning_message);
  w.end_object();
}

MobileRoutingState::Decision MobileRoutingState::classify(const std::string* output_route) {
  Decision d;  // wired headset: also for absent, non-text and unknown routes
  if (!output_route) return d;
  const std::string& r = *output_route;
  // Matching is exact and case-sensitive, with underscore and hyphen spellings both accepted, so
  // "USB_DAC" or "Speaker" lands on the wired-headset default.
  if (r == "usb_dac" || r == "usb-dac") {
    d.state.output_route = MobileOutputRoute::UsbDac;
    d.state.input_route = MobileInputRoute::UsbMic48k;
    // USB DAC is the only route that sets profile 0; all others keep 1.
    d.state.hardware_input_profile = 0;
  } else if (r == "speaker" || r == "speaker-safe") {
    d.state.output_route = MobileOutputRoute::Speaker;
    d.state.input_route = MobileInputRoute::BuiltinBottomMic48k;
    d.state.warning_message = std::string(kSpeakerRouteMessage);
    // Only the speaker route turns monitoring off; Bluetooth gets a warning but keeps it on.
    d.monitor_off = true;
  } else if (r == "bluetooth_a2dp" || r == "bluetooth-a2dp") {
    d.state.output_route = MobileOutputRoute::BluetoothA2dp;
    d.state.input_route = MobileInputRoute::BuiltinBottomMic48k;
    d.state.bluetooth_a2dp_mic_fallback = true;
    d.state.warning_message = std::string(kBluetoothRouteMessage);
  }
  return d;
}

}  // namespace korvex
