#include "zantaro_audio_engine.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "invoke_request.hpp"
#include "route.hpp"
#include "script_text.hpp"
#include "utf8.hpp"

namespace korvex {

std::shared_ptr<ZantaroAudioEngine> ZantaroAudioEngine::create(HostServices services,
                                                               std::weak_ptr<WebView> web_view) {
  std::shared_ptr<ZantaroAudioEngine> bridge(
      new ZantaroAudioEngine(std::move(services), std::move(web_view)));
  bridge->configure_audio_session();
  bridge->setup_duplex_audio();
  bridge->start_publish_pump();
  std::weak_ptr<ZantaroAudioEngine> weak = bridge;
  bridge->services_.session->add_route_change_observer([weak] {
    if (auto self = weak.lock()) self->sync_hardware_route();
  });
  bridge->observing_routes_ = true;
  return bridge;
}

ZantaroAudioEngine::ZantaroAudioEngine(HostServices services, std::weak_ptr<WebView> web_view)
    : services_(std::move(services)),
      web_view_(std::move(web_view)),
      duplex_(std::make_shared<DuplexSteps>(services_.core)),
      pcm_scratch_(kPacketFloats, 0.0f) {
  engine_ptr_ = services_.core->create();
  duplex_->set_engine(engine_ptr_);
}

ZantaroAudioEngine::~ZantaroAudioEngine() {
  if (observing_routes_) services_.session->remove_route_change_observer();
  if (publish_timer_) {
    publish_timer_->invalidate();
    publish_timer_.reset();
  }
  // Audio stops before the core goes, so no render call reaches a destroyed core.
  services_.audio->stop();
  if (engine_ptr_ != nullptr) {
    duplex_->set_engine(nullptr);
    std::lock_guard<std::mutex> lock(command_mutex_);
    services_.core->destroy(engine_ptr_);
    engine_ptr_ = nullptr;
  }
}

void ZantaroAudioEngine::log(std::string_view what, const std::string& description) {
  std::string line(kLogPrefix);
  line += what;
  line += description;
  services_.log->write(line);
}

// ---- command path ----------------------------------------------------------

void ZantaroAudioEngine::did_receive_script_message(const nlohmann::json& body) {
  std::optional<InvokeRequest> request = parse_invoke_message(body);
  if (!request || engine_ptr_ == nullptr) return;

  const std::string reply = invoke_json_string(engine_ptr_, request->command_text);
  std::string script = response_callback_script(request->request_id, reply);

  std::weak_ptr<ZantaroAudioEngine> weak = weak_from_this();
  services_.main_queue->post([weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto view = self->web_view_.lock()) view->evaluate_script(script);
  });
}

std::string ZantaroAudioEngine::invoke_json_string(KorvexMobileEngine* ptr, std::string_view json) {
  if (!is_valid_utf8(json)) return std::string(kUtf8ErrorReply);
  char* reply = nullptr;
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    reply = services_.core->invoke_json(ptr, reinterpret_cast<const uint8_t*>(json.data()),
                                        json.size());
  }
  if (reply == nullptr) return std::string(kNullResponseReply);
  std::string copy(reply);
  services_.core->free_string(reply);
  return copy;
}

// ---- audio session and routes ----------------------------------------------

void ZantaroAudioEngine::configure_audio_session() {
  AudioSession& session = *services_.session;
  PlatformError error = session.set_category_play_and_record();
  if (!error) error = session.set_preferred_sample_rate(kSampleRate);
  if (!error) error = session.set_preferred_io_buffer_duration(128.0 / kSampleRate);
  if (!error) error = session.activate();
  if (error) {
    log("AVAudioSession setup error: ", *error);
    return;
  }
  sync_hardware_route();
}

void ZantaroAudioEngine::sync_hardware_route() {
  if (engine_ptr_ == nullptr) return;
  const std::vector<OutputPortType> outputs = services_.session->current_outputs();
  const RouteCase route = classify_route(outputs);
  invoke_json_string(engine_ptr_, route_command_text(route));
}

// ---- duplex audio ----------------------------------------------------------

void ZantaroAudioEngine::setup_duplex_audio() {
  DuplexAudio& audio = *services_.audio;
  if (!audio.make_processing_format()) return;
  std::shared_ptr<DuplexSteps> steps = duplex_;
  audio.remove_input_tap();
  audio.install_input_tap(kTapBufferFrames,
                          [steps](const CaptureBuffer& buffer) { steps->capture(buffer); });
  audio.attach_source([steps](uint32_t frames, const OutputBufferList& outputs) {
    return steps->render(frames, outputs);
  });
  if (PlatformError error = audio.start()) log("Failed to start AVAudioEngine: ", *error);
}

// ---- publish pump ----------------------------------------------------------

void ZantaroAudioEngine::start_publish_pump() {
  std::weak_ptr<ZantaroAudioEngine> weak = weak_from_this();
  publish_timer_ = services_.timers->schedule_repeating(
      std::chrono::milliseconds(kPublishIntervalMs), [weak] {
        if (auto self = weak.lock()) self->drain_role_packets(0, "primary");
        if (auto self = weak.lock()) self->drain_role_packets(1, "backing");
      });
}

void ZantaroAudioEngine::drain_role_packets(uint8_t role_code, std::string_view role_name) {
  if (engine_ptr_ == nullptr) return;
  for (uint32_t i = 0; i < kPacketsPerRolePerTick; ++i) {
    uint64_t sequence = 0;
    uint64_t revision = 0;
    uint32_t frames = 0;
    const int32_t result = services_.core->pop_publish_packet(
        engine_ptr_, role_code, pcm_scratch_.data(), pcm_scratch_.size(), &sequence, &revision,
        &frames);
    if (result != 1) break;
    // Never read past the scratch, whatever frame count comes back.
    const size_t bytes = std::min<size_t>(static_cast<size_t>(frames) * 2 * sizeof(float),
                                          pcm_scratch_.size() * sizeof(float));
    const std::string base64 = services_.base64->encode(
        reinterpret_cast<const uint8_t*>(pcm_scratch_.data()), bytes);
    const std::string script = push_packet_script(role_name, sequence, revision, frames, base64);
    if (auto view = web_view_.lock()) view->evaluate_script(script);
  }
}

}  // namespace korvex
