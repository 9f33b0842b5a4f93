// The studio's own origin: the page address setting and the media-capture
// decision that depends on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // 0: the scheme's default port
};

enum class MediaCaptureDecision { Grant, Prompt };

// Same scheme, host and port as the studio: granted; anything else is left
// to the user.
MediaCaptureDecision media_capture_decision(const Origin& studio, const Origin& requester);

// The page address: the command-line option wins over the environment; with
// neither, the page the app serves itself at "/" with "desktop=1".
std::string studio_url(const std::optional<std::string>& option,
                       const std::optional<std::string>& environment,
                       std::string_view served_origin);

}  // namespace korvex
