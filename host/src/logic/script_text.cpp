/*
 * Builds the script texts the host evaluates. escape_single_quoted rewrites bytes so they can sit
 * inside a single-quoted literal, and the builders splice their arguments into calls of page
 * functions, each guarded by a check that the function exists.
 */
#include "script_text.hpp"

namespace korvex {

std::string escape_single_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reserves about one eighth extra room for escapes; more escapes than that only cause a
  // reallocation.
  out.reserve(text.size() + text.size() / 8 + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\'': out += "\\'"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script engines.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // This needs two bytes after E2; a truncated sequence at the end is copied byte by byte.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // Every other byte from 0x20 up, including the other UTF-8 bytes, passes unchanged.
    out += static_cast<char>(c);
  }
  return out;
}

std::string response_callback_script(std::string_view request_id, std::string_view reply) {
  // Uses the default callback; the request id and the reply are both escaped.
  return response_callback_script("__zantaroMobileOnResponse", request_id, reply);
}

std::string response_callback_script(std::string_view callback, std::string_view request_id,
                                     std::string_view reply) {
  // The result has the form window.cb && window.cb('id', 'reply'); when the page has no such
  // callback, the && stops before the call.
  std::string script = "window.";
  script += callback;
  script += " && window.";
  script += callback;
  script += "('";
  script += escape_single_quoted(request_id);
  script += "', '";
  script += escape_single_quoted(reply);
  script += "');";
  return script;
}

std::string push_packet_script(std::string_view role_name, uint64_t sequence, uint64_t revision,
                               uint32_t frames, std::string_view base64_samples) {
  std::string script =
      "window.__zantaroMobilePushPacket && window.__zantaroMobilePushPacket('";
  script.reserve(script.size() + base64_samples.size() + 64);
  script += role_name;
  script += "',";
  script += std::to_string(sequence);
  script += ",";
  script += std::to_string(revision);
  // The sample rate 48000 and the channel count 2 are fixed in the text; frames is the only count
  // passed in.
  script += ",48000,2,";
  script += std::to_string(frames);
  script += ",'";
  script += base64_samples;
  script += "');";
  return script;
}

}  // namespace korvex
