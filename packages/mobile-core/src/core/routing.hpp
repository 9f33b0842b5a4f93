// Audio route as last configured, and the route table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace korvex {

enum class MobileInputRoute : std::uint8_t { HeadsetMic48k, UsbMic48k, BuiltinBottomMic48k };
enum class MobileOutputRoute : std::uint8_t { WiredHeadset, UsbDac, BluetoothA2dp, Speaker };

std::string_view to_text(MobileInputRoute r);
std::string_view to_text(MobileOutputRoute r);

inline constexpr std::string_view kBluetoothRouteMessage =
    "Đang dùng tai nghe Bluetooth: Hệ thống tự động thu bằng Mic 48kHz của điện thoại để giữ âm "
    "thanh Stereo chất lượng cao (khuyến nghị dùng tai nghe dây để kiểm âm 0 độ trễ).";
inline constexpr std::string_view kSpeakerRouteMessage =
    "Đang phát loa ngoài: Hệ thống tự động tắt Kiểm âm tai nghe để chống hú vòng lặp.";

struct MobileRoutingState {
  MobileOutputRoute output_route = MobileOutputRoute::WiredHeadset;
  MobileInputRoute input_route = MobileInputRoute::HeadsetMic48k;
  bool bluetooth_a2dp_mic_fallback = false;
  std::uint8_t hardware_input_profile = 1;
  std::optional<std::string> warning_message;

  bool operator==(const MobileRoutingState&) const = default;

  void write_json(json::Writer& w) const;

  // The complete state for an "outputRoute" argument (null when absent or
  // not text), and whether the route switches in-ear monitoring off.
  struct Decision;
  static Decision classify(const std::string* output_route);
};

struct MobileRoutingState::Decision {
  MobileRoutingState state;
  bool monitor_off = false;
};

}  // namespace korvex
