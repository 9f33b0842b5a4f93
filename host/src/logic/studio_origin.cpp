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
  const bool same = !studio.scheme.empty() && iequal(studio.scheme, requester.scheme) &&
                    iequal(studio.host, requester.host) && studio.port == requester.port;
  return same ? MediaCaptureDecision::Grant : MediaCaptureDecision::Prompt;
}

std::string studio_url(const std::optional<std::string>& option,
                       const std::optional<std::string>& environment,
                       std::string_view served_origin) {
  if (option && !option->empty()) return *option;
  if (environment && !environment->empty()) return *environment;
  return std::string(served_origin) + "/?desktop=1";
}

}  // namespace korvex
