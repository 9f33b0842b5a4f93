// Splitting a byte stream into command lines of bounded length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace korvex {

// Lines end at LF only (CR, NUL and U+2028/U+2029 are part of a line). A
// line longer than the limit is reported once as too long and its bytes are
// dropped as they come, up to its LF: at most `limit` bytes are ever held.
class BoundedLineReader {
 public:
  explicit BoundedLineReader(std::size_t limit) : limit_(limit) {}

  // text: the line without its LF (empty when too long).
  using OnLine = std::function<void(std::string text, bool too_long)>;

  // Takes the next bytes of the stream; calls `on_line` for each line they end.
  void feed(std::string_view bytes, const OnLine& on_line);
  // The stream has ended: a last line without its LF counts too.
  void finish(const OnLine& on_line);

  std::size_t held() const { return line_.size(); }

 private:
  std::size_t limit_;
  std::string line_;
  bool overflowed_ = false;  // inside a line already reported too long
};

}  // namespace korvex
