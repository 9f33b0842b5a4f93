#include "search_fold.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(SearchFold, CaseAccentsAndDStroke) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tông Nữ Gm", "tong nu gm"},
      {"ĐÔ TRƯỞNG", "do truong"},
      {"La thứ", "la thu"},
      {"Đêm Đông", "dem dong"},
      {"Café Ñandú", "cafe nandu"},
      {"C#m - 100bpm", "c#m - 100bpm"},
      {"Straße", "strasse"},  // full case folding, as a search should
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_for_search(in), out) << in;
  // Broken UTF-8 is not dropped silently: it stays visible as U+FFFD.
  EXPECT_EQ(fold_for_search("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace korvex
