/*
 * Checks the single-name classifier against port names in the forms JACK and PipeWire use, and the
 * several-name variant's priority and empty input.
 */
#include "output_port_names.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvex {
namespace {

TEST(OutputPortNames, KindsFromDeviceNames) {
  struct Case {
    const char* name;
    OutputPortType type;
  };
  // "bluez" alone makes A2DP without a profile word; the headset-head-unit name would match
  // headset words but the hands-free check wins; USB is tested before headset words, so a USB
  // headset counts as USB.
  const Case cases[] = {
      {"system:playback_1", OutputPortType::Other},
      {"alsa_pcm:HDA-Intel-PCH/playback_1", OutputPortType::Other},
      {"Built-in Audio Analog Stereo:playback_FL", OutputPortType::Other},
      {"USB Audio Device Analog Stereo:playback_FL", OutputPortType::UsbAudio},
      {"alsa_pcm:USB-Audio/playback_2", OutputPortType::UsbAudio},
      {"bluez_output.00_1B_66_AA_BB_CC.a2dp-sink:playback_FL", OutputPortType::BluetoothA2dp},
      {"bluez_output.00_1B_66_AA_BB_CC.1:playback_FR", OutputPortType::BluetoothA2dp},
      {"bluez_output.00_1B_66_AA_BB_CC.headset-head-unit:playback_MONO", OutputPortType::Other},
      {"Bluetooth HFP output:playback_1", OutputPortType::Other},
      {"Headphones:playback_FL", OutputPortType::Headphones},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo.analog-output-headphones:out",
       OutputPortType::Headphones},
      {"USB Headset:playback_FL", OutputPortType::UsbAudio},
      {"HDMI / DisplayPort 1 Output:playback_FL", OutputPortType::Other},
  };
  for (const Case& c : cases) EXPECT_EQ(output_port_type_from_name(c.name), c.type) << c.name;
}

TEST(OutputPortNames, AnyAliasMayShowTheKind) {
  const std::vector<std::string_view> names = {"system:playback_1", "alsa_pcm:USB-Audio/playback_1"};
  EXPECT_EQ(output_port_type_from_names(names.data(), names.size()), OutputPortType::UsbAudio);
  const std::vector<std::string_view> plain = {"system:playback_1", "alsa_pcm:PCH/playback_1"};
  EXPECT_EQ(output_port_type_from_names(plain.data(), plain.size()), OutputPortType::Other);
  // A null array with count zero is allowed, since the loops never read it.
  EXPECT_EQ(output_port_type_from_names(nullptr, 0), OutputPortType::Other);
}

}  // namespace
}  // namespace korvex
