/*
 * Sorts output ports into kinds by lower-cased substring matches on their names: one name is
 * checked for Bluetooth, then USB, then headphone words, and a port with several names takes the
 * highest-ranked kind any name shows.
 */
#include "output_port_names.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>

namespace korvex {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 valid input to tolower.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

OutputPortType output_port_type_from_name(std::string_view name) {
  const std::string n = lower(name);
  if (contains_any(n, {"bluez", "bluetooth", "a2dp"})) {
    // Hands-free profiles carry telephone-quality audio: not an A2DP output.
    if (contains_any(n, {"head-unit", "head_unit", "handsfree", "hands-free", "hfp", "hsp"})) {
      // Checked inside the Bluetooth branch, so "headset-head-unit" ends here as Other instead of
      // reaching the headphones check.
      return OutputPortType::Other;
    }
    return OutputPortType::BluetoothA2dp;
  }
  if (contains_any(n, {"usb"})) return OutputPortType::UsbAudio;
  if (contains_any(n, {"headphone", "headset"})) return OutputPortType::Headphones;
  return OutputPortType::Other;
}

OutputPortType output_port_type_from_names(const std::string_view* names, size_t count) {
  // The order of kinds, not of names, decides: one name showing headphones and another USB give
  // UsbAudio; a count of zero skips to Other.
  for (OutputPortType wanted : {OutputPortType::BluetoothA2dp, OutputPortType::UsbAudio,
                                OutputPortType::Headphones}) {
    for (size_t i = 0; i < count; ++i) {
      if (output_port_type_from_name(names[i]) == wanted) return wanted;
    }
  }
  // A hands-free Bluetooth name must not be outvoted by nothing at all.
  return OutputPortType::Other;
}

}  // namespace korvex
