/*
 * Checks that reading keeps the defaults for non-objects and for each bad field, reads good
 * values, and that a written setting reads back unchanged.
 */
#include "window_state.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using nlohmann::json;

TEST(WindowState, ReadsWhatWasStoredAndKeepsDefaultsForTheRest) {
  struct Case {
    json stored;
    bool fullscreen;
    int width;
    int height;
  };
  // The fourth case makes every field bad at once; the fifth shows that one good field (fullscreen
  // false) survives next to a float width and a missing height.
  const Case cases[] = {
      {nullptr, true, 1280, 800},
      {json::array(), true, 1280, 800},
      {{{"fullscreen", false}, {"width", 1000}, {"height", 700}}, false, 1000, 700},
      {{{"fullscreen", "no"}, {"width", 100}, {"height", 99999}}, true, 1280, 800},
      {{{"fullscreen", false}, {"width", 1024.5}}, false, 1280, 800},
  };
  for (const Case& c : cases) {
    const WindowState s = window_state_from_setting(c.stored);
    EXPECT_EQ(s.fullscreen, c.fullscreen) << c.stored.dump();
    EXPECT_EQ(s.width, c.width) << c.stored.dump();
    EXPECT_EQ(s.height, c.height) << c.stored.dump();
  }
  // A round trip with a non-default value in every field.
  const WindowState round = window_state_from_setting(window_state_setting({false, 900, 600}));
  EXPECT_FALSE(round.fullscreen);
  EXPECT_EQ(round.width, 900);
  EXPECT_EQ(round.height, 600);
}

}  // namespace
}  // namespace korvex
