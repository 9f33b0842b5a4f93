/*
 * Carries microphone samples from the capture callback through a ring to render, which feeds the
 * core in pieces no larger than the preallocated block. render does nothing until set_engine has
 * stored an engine.
 */
#include "duplex_steps.hpp"

#include <algorithm>

namespace korvex {

DuplexSteps::DuplexSteps(std::shared_ptr<StudioCore> core, size_t max_block_frames)
    : core_(std::move(core)), block_(std::max<size_t>(max_block_frames, 1), 0.0f) {}

void DuplexSteps::capture(const CaptureBuffer& buffer) {
  if (buffer.channels == nullptr || buffer.channel_count == 0 || buffer.channels[0] == nullptr) {
    return;
  }
  ring_.write(buffer.channels[0], buffer.frame_length);
}

int32_t DuplexSteps::render(uint32_t frames, const OutputBufferList& outputs) {
  KorvexMobileEngine* engine = engine_.load(std::memory_order_acquire);
  if (engine == nullptr) return 0;
  if (outputs.buffers == nullptr || outputs.buffer_count < 2 || outputs.buffers[0] == nullptr ||
      outputs.buffers[1] == nullptr) {
    return 0;
  }
  float* left = outputs.buffers[0];
  float* right = outputs.buffers[1];
  size_t done = 0;
  while (done < frames) {
    const size_t n = std::min<size_t>(frames - done, block_.size());
    ring_.read(block_.data(), n);
    core_->process_realtime(engine, block_.data(), left + done, right + done, n);
    done += n;
  }
  return 0;
}

}  // namespace korvex
