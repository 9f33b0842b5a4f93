// Publish endpoints: the processed audio cut into 20 ms packets for the page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvex {

inline constexpr std::size_t kPublishFrames = 960;
inline constexpr std::size_t kPublishSamples = 2 * kPublishFrames;
inline constexpr std::size_t kPublishQueueDepth = 32;

// One endpoint. Three threads meet here: commands open, close and query it;
// the real-time thread appends blocks and cuts packets; the drain thread
// pops them. The real-time side owns the pending samples and the packet
// counter and writes finished packets into a ring of seqlocked slots; the
// drain reads the newest 32. Commands only flip an atomic control word
// (an open counter and the active bit), which the real-time side follows
// at its next block. Nobody waits on the real-time thread.
class PublishEndpoint {
 public:
  PublishEndpoint();

  // Command side (serialised by the engine).
  std::uint64_t open(std::string source_mode);
  // Closes unless `generation` names another open.
  void close(std::optional<std::uint64_t> generation);
  bool active() const { return control_.load(std::memory_order_acquire) & 1u; }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t sent_packets() const;
  const std::string& source_mode() const { return source_mode_; }
  bool shared_karaoke() const { return shared_karaoke_.load(std::memory_order_acquire); }

  // Real-time side.
  void push_stereo_block(const float* left, const float* right, std::size_t frames, bool mute);

  // Drain side: 1 when a packet was copied, 0 when none is waiting.
  int pop(float* dst, std::size_t capacity, std::uint64_t* sequence, std::uint32_t* frames);

 private:
  static constexpr std::size_t kRingSlots = 64;
  static constexpr unsigned kReportShift = 48;

  struct Slot {
    std::atomic<std::uint64_t> stamp{0};  // ring index + 1 once complete, 0 while written
    std::atomic<std::uint64_t> epoch{0};
    std::atomic<std::uint64_t> sequence{0};
    std::array<std::atomic<float>, kPublishSamples> samples{};
  };

  void emit_packet(std::uint64_t epoch);

  // control_ = (open counter << 1) | active
  std::atomic<std::uint64_t> control_{0};
  std::atomic<bool> shared_karaoke_{false};
  std::uint64_t generation_ = 0;
  std::string source_mode_ = "microphone";

  // Real-time side.
  std::uint64_t rt_epoch_ = 0;
  std::uint64_t rt_sent_ = 0;
  std::size_t pending_count_ = 0;
  std::array<float, kPublishSamples> pending_{};
  // (open counter << 48) | packets cut since that open, for status.
  std::atomic<std::uint64_t> sent_report_{0};

  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint64_t> write_count_{0};

  // Drain side.
  std::mutex drain_mutex_;
  std::uint64_t read_count_ = 0;
};

}  // namespace korvex
