/*
 * Checks key_name and scale_id_for together, including keys above eleven such as 14, 21 and 120,
 * which must wrap to their pitch class.
 */
#include "analysis/key_names.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(KeyNames, NamesAndScaleIdsWrapModuloTwelve) {
  struct Case {
    std::size_t key;
    bool minor;
    std::string_view name;
    std::string_view scale_id;
  };
  // Key 120 is exactly ten times twelve, so it lands on C.
  const Case cases[] = {
      {0, false, "C", "C_Major"},     {1, true, "C#m", "C#_Minor"},
      {2, true, "Dm", "D_Minor"},     {11, false, "B", "B_Major"},
      {14, false, "D", "D_Major"},    {21, true, "Am", "A_Minor"},
      {10, true, "A#m", "A#_Minor"},  {120, false, "C", "C_Major"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_name(c.key, c.minor), c.name);
    EXPECT_EQ(scale_id_for(c.key, c.minor), c.scale_id);
  }
}

}  // namespace
}  // namespace korvex
