/*
 * Checks MobileRoutingState::classify row by row, and the exact JSON that write_json produces. The
 * first test feeds one spelling per row, including wrong-case text, empty text and a null pointer,
 * and compares six results for each: four state fields, whether a warning is present, and
 * monitor_off. The second test fixes the key order and the warning text for the Bluetooth route.
 */
#include "core/routing.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(RouteTable, EveryOutputRouteTextMapsToItsRow) {
  struct Case {
    const char* text;  // null: absent or not text
    MobileOutputRoute out;
    MobileInputRoute in;
    bool fallback;
    std::uint8_t profile;
    bool warning;
    bool monitor_off;
  } cases[] = {
      {"usb_dac", MobileOutputRoute::UsbDac, MobileInputRoute::UsbMic48k, false, 0, false, false},
      {"usb-dac", MobileOutputRoute::UsbDac, MobileInputRoute::UsbMic48k, false, 0, false, false},
      {"speaker", MobileOutputRoute::Speaker, MobileInputRoute::BuiltinBottomMic48k, false, 1, true, true},
      {"speaker-safe", MobileOutputRoute::Speaker, MobileInputRoute::BuiltinBottomMic48k, false, 1, true, true},
      {"bluetooth_a2dp", MobileOutputRoute::BluetoothA2dp, MobileInputRoute::BuiltinBottomMic48k, true, 1, true, false},
      {"bluetooth-a2dp", MobileOutputRoute::BluetoothA2dp, MobileInputRoute::BuiltinBottomMic48k, true, 1, true, false},
      {"wired_headset", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {"wired-headset", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {"headset", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {"Speaker", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {"USB_DAC", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {"", MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
      {nullptr, MobileOutputRoute::WiredHeadset, MobileInputRoute::HeadsetMic48k, false, 1, false, false},
  };
  for (const Case& c : cases) {
    // The string exists even for the null row, so the pointer passed on the next line stays valid
    // for the whole call; the null row passes nullptr to take the absent path.
    std::string text = c.text ? c.text : "";
    const auto d = MobileRoutingState::classify(c.text ? &text : nullptr);
    // Each failing expectation carries the row's text, so a failure names its case.
    const std::string label = c.text ? c.text : "<absent>";
    EXPECT_EQ(d.state.output_route, c.out) << label;
    EXPECT_EQ(d.state.input_route, c.in) << label;
    EXPECT_EQ(d.state.bluetooth_a2dp_mic_fallback, c.fallback) << label;
    EXPECT_EQ(d.state.hardware_input_profile, c.profile) << label;
    // Only whether a warning exists is checked here; its text is checked in the second test.
    EXPECT_EQ(d.state.warning_message.has_value(), c.warning) << label;
    EXPECT_EQ(d.monitor_off, c.monitor_off) << label;
  }
}

TEST(RouteTable, StateIsWrittenWithSortedKeys) {
  std::string bt = "bluetooth_a2dp";
  json::Writer w;
  MobileRoutingState::classify(&bt).state.write_json(w);
  // Expects profile 1 because Bluetooth keeps the default. The constant is appended rather than
  // copied, so editing the message text does not break this test.
  EXPECT_EQ(w.str(),
            std::string(R"({"bluetooth_a2dp_mic_fallback":true,"hardware_input_profile":1,)"
                        R"("input_route":"builtin_bottom_mic48k","output_route":"bluetooth_a2dp","warning_message":")") +
                std::string(kBluetoothRouteMessage) + "\"}");
}

}  // namespace
}  // namespace korvex
