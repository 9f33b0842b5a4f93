// Stands in for the audio platform when the studio runs without sound:
// the session reports only the chosen outputs and no duplex engine exists.
#pragma once

#include <vector>

#include "platform.hpp"

namespace korvex {

class NoAudio : public AudioSession, public DuplexAudio {
 public:
  explicit NoAudio(std::vector<OutputPortType> outputs) : outputs_(std::move(outputs)) {}

  PlatformError set_category_play_and_record() override { return std::nullopt; }
  PlatformError set_preferred_sample_rate(double) override { return std::nullopt; }
  PlatformError set_preferred_io_buffer_duration(double) override { return std::nullopt; }
  PlatformError activate() override { return std::nullopt; }
  std::vector<OutputPortType> current_outputs() override { return outputs_; }
  void add_route_change_observer(std::function<void()>) override {}
  void remove_route_change_observer() override {}

  bool make_processing_format() override { return false; }
  void remove_input_tap() override {}
  void install_input_tap(uint32_t, CaptureStep) override {}
  void attach_source(RenderStep) override {}
  PlatformError start() override { return std::nullopt; }
  void stop() override {}

 private:
  std::vector<OutputPortType> outputs_;
};

}  // namespace korvex
