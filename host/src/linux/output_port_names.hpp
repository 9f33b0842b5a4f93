// Output port kinds from device names, as JACK and PipeWire show them.
#pragma once

#include <string_view>

#include "platform.hpp"

namespace korvex {

// One name (a port name or one of its aliases). Bluetooth hands-free and
// headset-profile outputs count as `Other`, like any name without a hint.
OutputPortType output_port_type_from_name(std::string_view name);

// A port with several names takes the first kind any of them shows, in the
// order Bluetooth, USB, headphones.
OutputPortType output_port_type_from_names(const std::string_view* names, size_t count);

}  // namespace korvex
