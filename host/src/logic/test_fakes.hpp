// Fake platform objects and a fake core for the bridge's unit tests. Every
// call that matters for ordering goes into one shared event list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform.hpp"
#include "studio_core.hpp"

namespace korvex::testing {

using Events = std::vector<std::string>;

struct FakePacket {
  uint64_t sequence = 0;
  uint64_t revision = 0;
  std::vector<float> samples;  // interleaved; frames = size / 2
};

class FakeCore : public StudioCore {
 public:
  explicit FakeCore(Events& events) : events_(events) {}

  // What create() hands out; null simulates a core that failed to build.
  KorvexMobileEngine* handle = reinterpret_cast<KorvexMobileEngine*>(&handle_storage_);
  // Reply for each command text; absent entries reply {"ok":true}. A null
  // optional makes invoke_json return null.
  std::map<std::string, std::optional<std::string>> replies;
  std::vector<std::string> commands;
  std::vector<const char*> freed;
  std::vector<const char*> handed_out;
  std::deque<FakePacket> packets[2];
  int pop_calls = 0;
  std::vector<std::vector<float>> mic_blocks;
  int process_calls_after_destroy = 0;
  bool destroyed = false;

  // Commands whose text contains `hold_text` block until release().
  std::string hold_text;
  std::thread::id holding_thread;
  int destroyed_during_call = 0;
  bool hold_timed_out = false;

  // Waits until a command is held; false after `limit`.
  bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return held_calls_ > 0; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_until_destroyed(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return destroyed; });
  }
  // Copies of what other threads may still be appending to.
  std::vector<std::string> commands_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands;
  }
  Events events_copy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  KorvexMobileEngine* create() override {
    events_.push_back("core.create");
    return handle;
  }
  void destroy(KorvexMobileEngine*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("core.destroy");
    destroyed = true;
    if (held_calls_ > 0) ++destroyed_during_call;
    changed_.notify_all();
  }
  char* invoke_json(KorvexMobileEngine* engine, const uint8_t* json, size_t length) override {
    if (engine != handle) return nullptr;
    std::string text(reinterpret_cast<const char*>(json), length);
    std::optional<std::string> reply = std::string(R"({"ok":true})");
    {
      std::unique_lock<std::mutex> lock(mutex_);
      commands.push_back(text);
      events_.push_back("core.invoke " + text);
      if (auto it = replies.find(text); it != replies.end()) reply = it->second;
      if (!hold_text.empty() && text.find(hold_text) != std::string::npos) {
        // Stands still, like a long decode, until the test releases it.
        ++held_calls_;
        holding_thread = std::this_thread::get_id();
        changed_.notify_all();
        // Bounded, so a bridge that blocks its caller fails the test instead of hanging it.
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; })) {
          hold_timed_out = true;
        }
        --held_calls_;
        events_.push_back("core.returned " + text);
      }
    }
    if (!reply) return nullptr;
    char* out = static_cast<char*>(std::malloc(reply->size() + 1));
    std::memcpy(out, reply->c_str(), reply->size() + 1);
    std::lock_guard<std::mutex> lock(mutex_);
    handed_out.push_back(out);
    return out;
  }
  void free_string(char* reply) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      freed.push_back(reply);
    }
    std::free(reply);
  }
  // Output: left = 2 * mic, right = -mic, so a test can see what went in.
  int32_t process_realtime(KorvexMobileEngine*, const float* mic, float* left, float* right,
                           size_t frames) override {
    if (destroyed) ++process_calls_after_destroy;
    mic_blocks.emplace_back(mic, mic + frames);
    for (size_t i = 0; i < frames; ++i) {
      left[i] = 2.0f * mic[i];
      right[i] = -mic[i];
    }
    return 0;
  }
  int32_t pop_publish_packet(KorvexMobileEngine* engine, int32_t role_code, float* dst,
                             size_t capacity, uint64_t* sequence_out, uint64_t* revision_out,
                             uint32_t* frames_out) override {
    ++pop_calls;
    if (engine == nullptr || dst == nullptr) return -1;
    auto& queue = packets[role_code == 0 ? 0 : 1];
    if (queue.empty()) return 0;
    FakePacket p = std::move(queue.front());
    queue.pop_front();
    const size_t n = std::min(capacity, p.samples.size());
    std::memcpy(dst, p.samples.data(), n * sizeof(float));
    if (sequence_out) *sequence_out = p.sequence;
    if (revision_out) *revision_out = p.revision;
    if (frames_out) *frames_out = static_cast<uint32_t>(n / 2);
    return 1;
  }

 private:
  Events& events_;
  int handle_storage_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_calls_ = 0;
  bool released_ = false;
};

class FakeWebView : public WebView {
 public:
  std::vector<std::string> scripts;
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
};

class FakeSession : public AudioSession {
 public:
  explicit FakeSession(Events& events) : events_(events) {}

  // Index of the configuration step that fails (0..3), with its description.
  std::optional<int> failing_step;
  std::string failure = "boom";
  std::vector<OutputPortType> outputs;
  std::function<void()> observer;

  PlatformError set_category_play_and_record() override { return step(0, "session.category"); }
  PlatformError set_preferred_sample_rate(double hz) override {
    return step(1, "session.rate " + std::to_string(static_cast<int>(hz)));
  }
  PlatformError set_preferred_io_buffer_duration(double seconds) override {
    return step(2, "session.buffer " + std::to_string(static_cast<int>(seconds * 48000.0 + 0.5)));
  }
  PlatformError activate() override { return step(3, "session.activate"); }
  std::vector<OutputPortType> current_outputs() override { return outputs; }
  void add_route_change_observer(std::function<void()> o) override {
    events_.push_back("session.observe");
    observer = std::move(o);
  }
  void remove_route_change_observer() override {
    events_.push_back("session.unobserve");
    observer = nullptr;
  }

 private:
  PlatformError step(int index, std::string name) {
    events_.push_back(std::move(name));
    if (failing_step && *failing_step == index) return failure;
    return std::nullopt;
  }
  Events& events_;
};

// Keeps the steps it was given even after stop(), like a platform that
// still has a callback in flight, so tests can call them late.
class FakeAudio : public DuplexAudio {
 public:
  explicit FakeAudio(Events& events) : events_(events) {}

  bool format_ok = true;
  PlatformError start_error;
  CaptureStep tap;
  uint32_t tap_frames = 0;
  RenderStep render;

  bool make_processing_format() override {
    events_.push_back("audio.format");
    return format_ok;
  }
  void remove_input_tap() override { events_.push_back("audio.remove_tap"); }
  void install_input_tap(uint32_t frames, CaptureStep step) override {
    events_.push_back("audio.install_tap");
    tap_frames = frames;
    tap = std::move(step);
  }
  void attach_source(RenderStep step) override {
    events_.push_back("audio.attach_source");
    render = std::move(step);
  }
  PlatformError start() override {
    events_.push_back("audio.start");
    return start_error;
  }
  void stop() override { events_.push_back("audio.stop"); }

 private:
  Events& events_;
};

class FakeTimer : public RepeatingTimer {
 public:
  FakeTimer(Events& events, std::function<void()> tick) : events_(events), tick(std::move(tick)) {}
  void invalidate() override {
    events_.push_back("timer.invalidate");
    valid = false;
  }
  Events& events_;
  std::function<void()> tick;
  bool valid = true;
};

class FakeTimers : public TimerScheduler {
 public:
  explicit FakeTimers(Events& events) : events_(events) {}
  std::chrono::milliseconds interval{0};
  FakeTimer* last = nullptr;
  std::unique_ptr<RepeatingTimer> schedule_repeating(std::chrono::milliseconds every,
                                                     std::function<void()> tick) override {
    events_.push_back("timer.schedule");
    interval = every;
    auto timer = std::make_unique<FakeTimer>(events_, std::move(tick));
    last = timer.get();
    return timer;
  }
  // Fires the timer's block even if its owner is gone, as a late tick would.
  std::function<void()> tick_copy() const { return last->tick; }

 private:
  Events& events_;
};

// Posts may come from any thread; tasks run only when the test runs them,
// on the test's thread, which stands for the main thread.
class FakeMainQueue : public MainQueue {
 public:
  std::deque<std::function<void()>> tasks;
  int posted = 0;
  std::thread::id last_poster;
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.push_back(std::move(task));
    ++posted;
    last_poster = std::this_thread::get_id();
    changed_.notify_all();
  }
  void run_all() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  // Waits until `count` tasks were ever posted; false after `limit`.
  bool wait_until_posted(int count, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return posted >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class FakeLog : public SystemLog {
 public:
  std::vector<std::string> lines;
  void write(const std::string& line) override { lines.push_back(line); }
};

// Stands in for the platform encoder: remembers the bytes and returns a
// marker, so tests see exactly which bytes were encoded.
class FakeBase64 : public Base64Encoder {
 public:
  std::vector<std::vector<uint8_t>> inputs;
  std::string encode(const uint8_t* bytes, size_t length) override {
    inputs.emplace_back(bytes, bytes + length);
    return "B64[" + std::to_string(length) + "]";
  }
};

}  // namespace korvex::testing
