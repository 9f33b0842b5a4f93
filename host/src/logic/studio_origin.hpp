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

enum class MediaCaptureDecision { Grant, Prompt, Deny };

// Same scheme, host and port as the studio: granted; anything else is left
// to the user.
MediaCaptureDecision media_capture_decision(const Origin& studio, const Origin& requester);

// The decision for a capture request when the platform says which page asks
// but not which of its frames. A page of the studio's origin is granted
// only while no frame of another origin has been loaded into it; with one,
// the requester may be that frame, so the request is denied outright (a
// prompt could not honestly name who asks). A page of another origin is
// left to the user.
MediaCaptureDecision page_capture_decision(const Origin& studio, const Origin& page,
                                           bool other_origin_frame_loaded);

// The page address: the command-line option wins over the environment; with
// neither, the page the app serves itself at "/" with "desktop=1".
std::string studio_url(const std::optional<std::string>& option,
                       const std::optional<std::string>& environment,
                       std::string_view served_origin);

// `text` percent-encoded for a query value: every byte but the unreserved
// ASCII letters, digits and "-._~" becomes %XX (UTF-8 bytes one by one).
std::string encode_query_value(std::string_view text);

// The page address with "beat=<path>&autoload=1" added to its query (before
// any fragment), so the page loads that backing track when it starts.
std::string with_beat_query(std::string_view url, std::string_view beat_path);

}  // namespace korvex
