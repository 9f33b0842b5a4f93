// Text folded for searching as a singer types: case, accents and the
// Vietnamese đ set aside, so "tong nu" finds "Tông Nữ".
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Case-folded, decomposed, without combining marks, đ/Đ read as d; UTF-8
// in and out. Invalid UTF-8 sequences become U+FFFD.
std::string fold_for_search(std::string_view text);

}  // namespace korvex
