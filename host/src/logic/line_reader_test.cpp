#include "line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korvex {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

Lines read_all(BoundedLineReader& reader, const std::vector<std::string>& chunks, bool end = true) {
  Lines lines;
  const auto keep = [&](std::string text, bool too_long) { lines.emplace_back(std::move(text), too_long); };
  for (const std::string& c : chunks) reader.feed(c, keep);
  if (end) reader.finish(keep);
  return lines;
}

TEST(BoundedLineReader, SplitsAtLineFeedsOnlyAcrossChunks) {
  BoundedLineReader reader(16);
  using namespace std::string_literals;
  const Lines lines = read_all(reader, {"{\"a\":\r1}\n{\"b", "\":2}\n\nx\0y\xE2\x80\xA8z\n"s, "last"});
  EXPECT_EQ(lines, (Lines{{"{\"a\":\r1}", false}, {"{\"b\":2}", false}, {"", false},
                          {"x\0y\xE2\x80\xA8z"s, false}, {"last", false}}));
}

// A line over the limit is reported once and its bytes are dropped as they
// come: the reader never holds more than the limit, however long the line.
TEST(BoundedLineReader, ALongerLineIsRefusedWithoutBeingHeld) {
  BoundedLineReader reader(1024);
  Lines lines;
  const auto keep = [&](std::string text, bool too_long) { lines.emplace_back(std::move(text), too_long); };
  reader.feed("ok\n", keep);
  const std::string chunk(4096, '[');
  std::size_t most_held = 0;
  for (int i = 0; i < 2560; ++i) {  // 10 MiB in one line
    reader.feed(chunk, keep);
    most_held = std::max(most_held, reader.held());
  }
  reader.feed("]\n" + std::string(1024, 'x') + "\n" + std::string(1025, 'y'), keep);
  reader.finish(keep);
  EXPECT_LE(most_held, 1024u);
  EXPECT_EQ(lines, (Lines{{"ok", false}, {"", true}, {std::string(1024, 'x'), false}, {"", true}}));
}

}  // namespace
}  // namespace korvex
