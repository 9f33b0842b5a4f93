/*
 * Holds the partial line in line_ across feed calls until its LF arrives or finish ends the
 * stream; a line that grows past limit_ is reported once and then skipped up to its LF.
 */
#include "line_reader.hpp"

namespace korvex {

void BoundedLineReader::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view part = bytes.substr(0, lf);
    if (!overflowed_) {
      if (line_.size() + part.size() > limit_) {
        overflowed_ = true;
        line_.clear();
        line_.shrink_to_fit();
        on_line(std::string(), true);
      } else {
        line_.append(part);
      }
    }
    if (lf == std::string_view::npos) return;
    if (!overflowed_) on_line(std::move(line_), false);
    // The moved-from string is cleared so that the next line starts empty.
    line_.clear();
    overflowed_ = false;
    bytes.remove_prefix(lf + 1);
  }
}

void BoundedLineReader::finish(const OnLine& on_line) {
  if (!overflowed_ && !line_.empty()) on_line(std::move(line_), false);
  line_.clear();
  overflowed_ = false;
}

}  // namespace korvex
