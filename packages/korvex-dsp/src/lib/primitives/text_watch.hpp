// Remembers a short text parameter so that code running every sample can
// tell with one length check and one compare whether the flags it derived
// from the text are still current, instead of searching the text again.
// Nothing is allocated: a text longer than the buffer simply counts as
// changed on every call, which costs time but never a wrong answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace korvex {

class TextWatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  // True on the first call and whenever text differs from the text of the
  // previous call.
  bool changed(std::string_view text) {
    if (known_ && text.size() == size_ &&
        (size_ == 0 || std::memcmp(text.data(), buf_.data(), size_) == 0)) {
      return false;
    }
    known_ = text.size() <= kCapacity;
    if (known_) {
      size_ = text.size();
      if (size_ > 0) std::memcpy(buf_.data(), text.data(), size_);
    }
    return true;
  }

 private:
  std::array<char, kCapacity> buf_{};
  std::size_t size_ = 0;
  bool known_ = false;
};

}  // namespace korvex
