/*
 * Decides media-capture requests by comparing origins, with scheme and host compared
 * case-insensitively and port compared exactly. It also picks the page address from the option,
 * the environment or the served page, and adds a percent-encoded beat path to that address's
 * query.
 */
#include "studio_origin.hpp"

#include <algorithm>
#include <cctype>

namespace korvex {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

MediaCaptureDecision media_capture_decision(const Origin& studio, const Origin& requester) {
  // An empty studio scheme never matches, so an origin that did not parse grants nothing, even to
  // a requester that is equally empty.
  const bool same = !studio.scheme.empty() && iequal(studio.scheme, requester.scheme) &&
                    iequal(studio.host, requester.host) && studio.port == requester.port;
  return same ? MediaCaptureDecision::Grant : MediaCaptureDecision::Prompt;
}

MediaCaptureDecision page_capture_decision(const Origin& studio, const Origin& page,
                                           bool other_origin_frame_loaded) {
  if (media_capture_decision(studio, page) != MediaCaptureDecision::Grant) return MediaCaptureDecision::Prompt;
  // This point is reached only for a page of the studio's origin; a frame of another origin turns
  // the grant into a denial.
  return other_origin_frame_loaded ? MediaCaptureDecision::Deny : MediaCaptureDecision::Grant;
}

std::string studio_url(const std::optional<std::string>& option,
                       const std::optional<std::string>& environment,
                       std::string_view served_origin) {
  // An empty string counts as unset and falls through to the next source.
  if (option && !option->empty()) return *option;
  if (environment && !environment->empty()) return *environment;
  return std::string(served_origin) + "/?desktop=1";
}

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII only, whatever the locale says a letter is.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      // For example, space 0x20 gives %20 and the UTF-8 byte 0xC3 gives %C3, in upper-case hex.
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string with_beat_query(std::string_view url, std::string_view beat_path) {
  // Only the part before the first '#' is searched for '?', so a '?' inside the fragment is not
  // taken for a query.
  const size_t hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  // Without a query, a '?' starts one; a query that already ends in '?' or '&' takes the new pair
  // directly.
  if (base.find('?') == std::string_view::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += "beat=" + encode_query_value(beat_path) + "&autoload=1";
  out += fragment;
  return out;
}

}  // namespace korvex
