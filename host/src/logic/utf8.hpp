#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// File names are bytes and JSON text is UTF-8: the text with each byte that
// is not part of a well-formed sequence shown as U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace korvex
