// The audio session and the duplex audio engine on a JACK client: one
// capture port for the microphone, two playback ports, connected to the
// system's ports by default. Works the same on PipeWire's JACK service.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace korvex {

class JackAudio : public AudioSession, public DuplexAudio {
 public:
  struct Options {
    std::string client_name = "zantaro-studio";
    // Empty: the default server (or JACK_DEFAULT_SERVER).
    std::string server_name;
    // Connect the ports to the system's physical ports on activation.
    bool auto_connect = true;
    // Set: report these outputs instead of those of the connections.
    std::optional<std::vector<OutputPortType>> route_override;
  };

  static constexpr const char* kCapturePort = "mic_in";
  static constexpr const char* kPlaybackLeftPort = "out_left";
  static constexpr const char* kPlaybackRightPort = "out_right";
  static constexpr uint32_t kStudioRate = 48000;

  // Route-change observers are called through `main_queue`, on the main thread.
  JackAudio(Options options, MainQueue& main_queue);
  ~JackAudio() override;

  JackAudio(const JackAudio&) = delete;
  JackAudio& operator=(const JackAudio&) = delete;

  // AudioSession
  PlatformError set_category_play_and_record() override;
  PlatformError set_preferred_sample_rate(double hz) override;
  PlatformError set_preferred_io_buffer_duration(double seconds) override;
  PlatformError activate() override;
  std::vector<OutputPortType> current_outputs() override;
  void add_route_change_observer(std::function<void()> observer) override;
  void remove_route_change_observer() override;

  // DuplexAudio
  bool make_processing_format() override;
  void remove_input_tap() override;
  void install_input_tap(uint32_t buffer_frames, CaptureStep step) override;
  void attach_source(RenderStep step) override;
  PlatformError start() override;
  void stop() override;

  // Full port names, for connecting other clients in tests and tools.
  std::string port_name(const char* short_name) const;
  jack_client_t* client() const { return client_; }

  struct ObserverSlot;

 private:
  PlatformError open_client();
  PlatformError activate_client();
  void connect_to_system_ports();
  void notify_route_change();
  static int process(jack_nframes_t frames, void* arg);
  static void port_connect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg);
  static void port_registration(jack_port_id_t port, int registered, void* arg);
  static void on_shutdown(jack_status_t code, const char* reason, void* arg);

  Options options_;
  MainQueue& main_queue_;
  jack_client_t* client_ = nullptr;
  jack_port_t* capture_ = nullptr;
  jack_port_t* playback_[2] = {nullptr, nullptr};
  bool active_ = false;
  CaptureStep tap_;
  RenderStep render_;
  std::atomic<bool> running_{false};
  // Set by the process callback for as long as a cycle may still reach the
  // render steps; stop() waits for it to clear before deactivating.
  std::atomic<bool> in_cycle_{false};
  std::atomic<bool> server_gone_{false};
  std::shared_ptr<ObserverSlot> observer_;
};

}  // namespace korvex
