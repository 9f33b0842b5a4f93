#include "utf8.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Sân khấu", true},
      {"\xF0\x9F\x8E\xA4", true},           // U+1F3A4
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"\xFF", false},                      // never valid
      {"\xC3", false},                      // truncated
      {"\xC0\xAF", false},                  // overlong '/'
      {"\xE0\x80\xAF", false},              // overlong
      {"\xED\xA0\x80", false},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false},          // above U+10FFFF
      {"a\xE2\x80", false},                 // truncated at the end
      {"\xE2\x28\xA1", false},              // bad continuation
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace korvex
