#include "primitives/text_watch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

// A sequence of texts and whether each must count as changed.
TEST(TextWatchTest, ReportsEveryChangeOfTheText) {
  const std::string long_text(TextWatch::kCapacity + 1, 'x');
  struct Step {
    std::string text;
    bool changed;
  };
  const Step steps[] = {
      {"1/8", true},  // the first call always counts
      {"1/8", false},
      {"1/4", true},  // same length, other content
      {"1/4D", true},
      {"", true},
      {"", false},
      {long_text, true},  // too long to keep: always counts as changed
      {long_text, true},
      {"1/4D", true},
      {"1/4D", false},
      {std::string(TextWatch::kCapacity, 'y'), true},  // exactly fills the buffer
      {std::string(TextWatch::kCapacity, 'y'), false},
  };
  TextWatch watch;
  for (const Step& s : steps) {
    SCOPED_TRACE("text of " + std::to_string(s.text.size()) + " chars: " + s.text.substr(0, 8));
    EXPECT_EQ(watch.changed(s.text), s.changed);
  }
}

}  // namespace
}  // namespace korvex
