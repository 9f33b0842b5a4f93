// File names are bytes; JSON text is UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korvex::cli {

bool is_valid_utf8(std::string_view s);

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, so it can go into JSON.
std::string valid_utf8(std::string_view s);

}  // namespace korvex::cli
