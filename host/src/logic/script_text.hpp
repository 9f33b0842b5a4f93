// Script texts the host evaluates in the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

// Escapes text for a single-quoted script string literal: the backslash,
// the quote and everything that would end the literal or the line (CR, LF,
// the other C0 controls, U+2028, U+2029). Parsing the literal gives the
// text back unchanged.
std::string escape_single_quoted(std::string_view text);

// The reply callback for one request.
std::string response_callback_script(std::string_view request_id, std::string_view reply);
// The same for another callback of the page (a plain identifier).
std::string response_callback_script(std::string_view callback, std::string_view request_id,
                                     std::string_view reply);

// The page call that hands over one publish packet.
std::string push_packet_script(std::string_view role_name, uint64_t sequence, uint64_t revision,
                               uint32_t frames, std::string_view base64_samples);

}  // namespace korvex
