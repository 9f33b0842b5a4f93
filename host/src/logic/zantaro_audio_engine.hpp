// The native bridge between the studio page and the studio core: the command
// path, the audio session and routes, the duplex audio engine with the
// microphone ring, and the publish pump. One bridge per web view.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "duplex_steps.hpp"
#include "platform.hpp"
#include "studio_core.hpp"

namespace korvex {

// The platform objects a bridge uses. They must outlive the bridge; the
// bridge keeps no strong reference to the web view.
struct HostServices {
  std::shared_ptr<StudioCore> core;
  AudioSession* session = nullptr;
  DuplexAudio* audio = nullptr;
  TimerScheduler* timers = nullptr;
  MainQueue* main_queue = nullptr;
  SystemLog* log = nullptr;
  Base64Encoder* base64 = nullptr;
};

class ZantaroAudioEngine : public std::enable_shared_from_this<ZantaroAudioEngine> {
 public:
  // Keys in ascending byte order at every level, as the core writes its own.
  static constexpr std::string_view kUtf8ErrorReply =
      R"({"error":{"code":"invalid_request","message":"UTF8 error"},"ok":false})";
  static constexpr std::string_view kTooDeepReply =
      R"({"error":{"code":"invalid_request","message":"Arguments nested too deep"},"ok":false})";
  static constexpr std::string_view kNullResponseReply =
      R"({"error":{"code":"native_error","message":"Null response"},"ok":false})";
  static constexpr std::string_view kLogPrefix = "[ZantaroAudioEngine] ";
  static constexpr uint32_t kPacketsPerRolePerTick = 4;
  static constexpr size_t kPacketFloats = 1920;
  static constexpr int kPublishIntervalMs = 15;
  static constexpr uint32_t kTapBufferFrames = 128;
  static constexpr double kSampleRate = 48000.0;

  // Creates the core, configures the session and reports the route, starts
  // the duplex audio and the publish pump, then follows route changes.
  static std::shared_ptr<ZantaroAudioEngine> create(HostServices services,
                                                    std::weak_ptr<WebView> web_view);

  // Stops observing routes, the timer and the audio, then destroys the core,
  // or leaves that to a load still running (whose reply is then dropped).
  ~ZantaroAudioEngine();

  ZantaroAudioEngine(const ZantaroAudioEngine&) = delete;
  ZantaroAudioEngine& operator=(const ZantaroAudioEngine&) = delete;

  // A script message posted by the page to "zantaroMobile" (main thread).
  // Loads ("player.load", "player.loadTrack") run on a worker thread, one
  // after the other, and reply later; every other command runs here.
  void did_receive_script_message(const nlohmann::json& body);

  // An invoke message the platform could not turn into JSON (a lone
  // surrogate in a string, say): answered with the UTF-8 error reply, so the
  // page does not wait forever (main thread).
  void did_receive_undecodable_message(const std::string& request_id);

  // True for the operations that run on the load worker.
  static bool runs_on_load_worker(std::string_view operation);

  // Waits until no load worker of any bridge runs (each destroys its core
  // when it is the last holder). For the end of the program, after the
  // bridges are gone, so no decode is cut off by the process exiting.
  static void wait_for_load_workers();

  // Runs one command text through the core and returns its reply or one of
  // the two host error replies. Safe from any thread; commands never overlap.
  std::string invoke_json_string(KorvexMobileEngine* ptr, std::string_view json);

  // Reports the current route to the core (any thread).
  void sync_hardware_route();

  // Drains up to four packets of one role into the page (main thread).
  void drain_role_packets(uint8_t role_code, std::string_view role_name);

  KorvexMobileEngine* engine_ptr() const { return engine_ptr_; }
  const DuplexSteps& duplex() const { return *duplex_; }

 private:
  // The core handle, destroyed with its last holder: the bridge, or a load
  // still running when the bridge went.
  struct EngineHandle {
    std::shared_ptr<StudioCore> core;
    KorvexMobileEngine* ptr = nullptr;
    ~EngineHandle();
  };
  struct LoadQueue;

  ZantaroAudioEngine(HostServices services, std::weak_ptr<WebView> web_view);

  static std::string run_command(StudioCore& core, KorvexMobileEngine* ptr, std::string_view json,
                                 std::mutex* lock);
  void post_reply(const std::string& request_id, const std::string& reply);
  void start_load(std::string request_id, std::string command_text);

  void configure_audio_session();
  void setup_duplex_audio();
  void start_publish_pump();
  void log(std::string_view what, const std::string& description);

  HostServices services_;
  std::weak_ptr<WebView> web_view_;
  KorvexMobileEngine* engine_ptr_ = nullptr;
  std::shared_ptr<EngineHandle> engine_;
  std::shared_ptr<LoadQueue> loads_;
  std::shared_ptr<DuplexSteps> duplex_;
  std::unique_ptr<RepeatingTimer> publish_timer_;
  std::vector<float> pcm_scratch_;
  std::mutex command_mutex_;
  bool observing_routes_ = false;
};

}  // namespace korvex
