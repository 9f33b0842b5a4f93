// What the host needs from the platform, as small interfaces. The Linux
// layer implements them with WebKitGTK, JACK and GLib; tests use fakes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The platform's description of a failed step; empty optional on success.
using PlatformError = std::optional<std::string>;

// The page's web view. Only called on the main thread; scripts submitted one
// after the other run in submission order. The result is never needed.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void evaluate_script(const std::string& script) = 0;
};

// Kinds of output port the route follows; anything else is `Other`.
enum class OutputPortType : uint8_t { UsbAudio, Headphones, BluetoothA2dp, Other };

// The device's shared audio session.
class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // Simultaneous playback and recording, mixing with others, defaulting to
  // the speaker, Bluetooth A2DP output allowed.
  virtual PlatformError set_category_play_and_record() = 0;
  virtual PlatformError set_preferred_sample_rate(double hz) = 0;
  virtual PlatformError set_preferred_io_buffer_duration(double seconds) = 0;
  virtual PlatformError activate() = 0;
  // Port types of the outputs of the current route, possibly none.
  virtual std::vector<OutputPortType> current_outputs() = 0;
  // The observer may be called on any thread, once per route change.
  virtual void add_route_change_observer(std::function<void()> observer) = 0;
  virtual void remove_route_change_observer() = 0;
};

// One captured buffer: `channel_count` channels of `frame_length` floats.
struct CaptureBuffer {
  const float* const* channels = nullptr;
  uint32_t channel_count = 0;
  uint32_t frame_length = 0;
};

// The output buffers of one render call, one per channel (non-interleaved).
struct OutputBufferList {
  float* const* buffers = nullptr;
  uint32_t buffer_count = 0;
};

using CaptureStep = std::function<void(const CaptureBuffer&)>;
// Returns the platform status; 0 is "no error".
using RenderStep = std::function<int32_t(uint32_t frames, const OutputBufferList&)>;

// The duplex audio engine: an input tap and a render source feeding the output.
class DuplexAudio {
 public:
  virtual ~DuplexAudio() = default;
  // 32-bit float, 48000 Hz, 2 channels, non-interleaved; false when the
  // platform cannot provide it.
  virtual bool make_processing_format() = 0;
  virtual void remove_input_tap() = 0;
  // The step runs on the platform's capture thread with each input buffer.
  virtual void install_input_tap(uint32_t buffer_frames, CaptureStep step) = 0;
  // Attaches the render source and connects it to the output in the
  // processing format. The step runs on the real-time thread.
  virtual void attach_source(RenderStep step) = 0;
  virtual PlatformError start() = 0;
  // On return no step is running and none will run again.
  virtual void stop() = 0;
};

class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual void invalidate() = 0;
};

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  // Fires `tick` on the calling thread's loop every `interval` until invalidated.
  virtual std::unique_ptr<RepeatingTimer> schedule_repeating(std::chrono::milliseconds interval,
                                                             std::function<void()> tick) = 0;
};

// The main thread's queue; tasks run later, one at a time, in submission order.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> task) = 0;
};

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(const std::string& line) = 0;
};

// RFC 4648 Base64, standard alphabet, padded, no line breaks.
// The platform's own file dialogs. Each shows at most one dialog at a time
// and answers on the main thread: a path, or nullopt when the singer
// cancelled (then `error` may say why it could not be shown).
class FileDialogs {
 public:
  enum class Purpose { Beat, Lyrics, Folder, SaveTake };
  using Answer = std::function<void(std::optional<std::string> path, std::string error)>;
  virtual ~FileDialogs() = default;
  // Beat and Lyrics choose an existing file, Folder a folder, SaveTake a new
  // file name (starting from `suggested_name`, confirming an overwrite).
  virtual void choose(Purpose purpose, const std::string& suggested_name, Answer answer) = 0;
};

class Base64Encoder {
 public:
  virtual ~Base64Encoder() = default;
  virtual std::string encode(const uint8_t* bytes, size_t length) = 0;
};

}  // namespace korvex
