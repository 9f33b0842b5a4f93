/*
 * Table test: each row's outputs go through classify_route and route_command_text, and the row's
 * outputRoute value must appear in the text. A second test pins all four texts exactly.
 */
#include "route.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvex {
namespace {

using T = OutputPortType;

// name labels the row in test names and in output; output_route is the value expected after
// "outputRoute":.
struct RouteCaseRow {
  const char* name;
  std::vector<OutputPortType> outputs;
  const char* output_route;
};

// gtest calls PrintTo to show a failing parameter, here by its name only.
void PrintTo(const RouteCaseRow& c, std::ostream* os) { *os << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCaseRow> {};

TEST_P(RouteTable, ChoosesCommand) {
  const std::string text(route_command_text(classify_route(GetParam().outputs)));
  // The key and the quoted value are searched together, so the match must be the whole value of
  // outputRoute and not a prefix of it.
  EXPECT_NE(text.find(std::string("\"outputRoute\":\"") + GetParam().output_route + "\""),
            std::string::npos)
      << text;
}

// Some rows list ports out of precedence order, for example headphones before USB, to show that
// precedence decides and position does not. Other alone, or no outputs, falls back to
// speaker-safe.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(RouteCaseRow{"UsbAndHeadphones", {T::Headphones, T::UsbAudio}, "usb-dac"},
                      RouteCaseRow{"HeadphonesAndA2dp", {T::BluetoothA2dp, T::Headphones},
                                   "wired-headset"},
                      RouteCaseRow{"A2dpOnly", {T::BluetoothA2dp}, "bluetooth-a2dp"},
                      RouteCaseRow{"HandsFreeOrHdmiOnly", {T::Other}, "speaker-safe"},
                      RouteCaseRow{"NoOutputs", {}, "speaker-safe"},
                      RouteCaseRow{"SpeakerAndA2dp", {T::Other, T::BluetoothA2dp},
                                   "bluetooth-a2dp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteCommands, ExactTexts) {
  EXPECT_EQ(route_command_text(RouteCase::UsbAudio),
            R"({"operation":"audio.setRoute","args":{"outputRoute":"usb-dac","inputRoute":"headset-mic"}})");
  EXPECT_EQ(route_command_text(RouteCase::WiredHeadphones),
            R"({"operation":"audio.setRoute","args":{"outputRoute":"wired-headset","inputRoute":"headset-mic"}})");
  EXPECT_EQ(route_command_text(RouteCase::BluetoothA2dp),
            R"({"operation":"audio.setRoute","args":{"outputRoute":"bluetooth-a2dp","inputRoute":"builtin-bottom-mic-48k"}})");
  EXPECT_EQ(route_command_text(RouteCase::BuiltInSpeaker),
            R"({"operation":"audio.setRoute","args":{"outputRoute":"speaker-safe","inputRoute":"builtin-bottom-mic-48k"}})");
}

}  // namespace
}  // namespace korvex
