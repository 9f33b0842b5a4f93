// Single-writer, single-reader hand-over of a whole value without locks.
// The writer fills its back buffer and publishes; the reader picks up the
// newest published buffer. Neither side ever waits, and no buffer is
// allocated or freed by the hand-over itself.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvex {

template <typename T>
class TripleBuffer {
 public:
  TripleBuffer() = default;
  explicit TripleBuffer(const T& initial) : buf_{initial, initial, initial} {}

  // Writer side.
  T& write_buffer() { return buf_[back_]; }
  void publish() { back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & kIndex; }

  // Reader side: true when a newer value was taken into read_buffer().
  bool fetch() {
    if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return false;
    front_ = middle_.exchange(front_, std::memory_order_acq_rel) & kIndex;
    return true;
  }
  T& read_buffer() { return buf_[front_]; }

 private:
  static constexpr std::uint8_t kIndex = 3;
  static constexpr std::uint8_t kFresh = 4;
  T buf_[3]{};
  std::atomic<std::uint8_t> middle_{1};
  std::uint8_t back_ = 0;   // writer's
  std::uint8_t front_ = 2;  // reader's
};

}  // namespace korvex
