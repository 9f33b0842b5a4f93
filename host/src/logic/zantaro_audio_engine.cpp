/*
 * Implements the bridge between the page and the core. create builds the core handle, configures
 * the session, starts the duplex audio and the publish timer, then observes route changes. Page
 * commands run at once under command_mutex_, except loads, which go to a shared LoadQueue drained
 * by a detached worker holding its own reference to the core handle. Replies reach the page
 * through the main queue and weak pointers, so a bridge or view that is gone drops them. The
 * destructor tears down in the reverse order and leaves the core to the last holder of its handle.
 */
#include "zantaro_audio_engine.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include "invoke_request.hpp"
#include "route.hpp"
#include "script_text.hpp"
#include "utf8.hpp"

namespace korvex {

// The bridge has to be owned by a shared_ptr before the setup steps run, because
// start_publish_pump and the route observer take weak_from_this, which is empty inside the
// constructor; `new` is used because the constructor is private.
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
  // Tells the destructor there is an observer to remove.
  bridge->observing_routes_ = true;
  return bridge;
}

// Loads waiting for the worker, shared with it. `bridge_alive` turns false
// (under the lock) when the bridge goes; the worker posts to the main queue
// only while it holds, as the queue need not outlive the bridge.
struct ZantaroAudioEngine::LoadQueue {
  struct Load {
    std::string request_id;
    std::string command_text;
  };
  std::mutex mutex;
  std::deque<Load> pending;
  bool worker_running = false;
  bool bridge_alive = true;
};

namespace {

struct WorkerCount {
  std::mutex mutex;
  std::condition_variable none_left;
  int running = 0;
};

WorkerCount& load_workers() {
  static WorkerCount* count = new WorkerCount();  // never destroyed: workers may outlive main
  return *count;
}

}  // namespace

void ZantaroAudioEngine::wait_for_load_workers() {
  WorkerCount& workers = load_workers();
  std::unique_lock<std::mutex> lock(workers.mutex);
  // The count goes up in start_load before each worker thread starts and down only after the
  // worker has dropped its core handle, so this returns only once every started worker has
  // released its core.
  workers.none_left.wait(lock, [&] { return workers.running == 0; });
}

ZantaroAudioEngine::EngineHandle::~EngineHandle() {
  // ptr is null when create failed, and then nothing is destroyed.
  if (ptr != nullptr) core->destroy(ptr);
}

ZantaroAudioEngine::ZantaroAudioEngine(HostServices services, std::weak_ptr<WebView> web_view)
    : services_(std::move(services)),
      web_view_(std::move(web_view)),
      loads_(std::make_shared<LoadQueue>()),
      duplex_(std::make_shared<DuplexSteps>(services_.core)),
      pcm_scratch_(kPacketFloats, 0.0f) {
  // The handle is shared so a load worker can keep the core alive past the bridge; engine_ptr_ is
  // a plain copy used by the main-thread paths and nulled in the destructor.
  engine_ = std::make_shared<EngineHandle>();
  engine_->core = services_.core;
  engine_->ptr = services_.core->create();
  engine_ptr_ = engine_->ptr;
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
  {
    // Under the loads lock, a worker either sees bridge_alive false before it posts or has already
    // queued its post; loads still pending are dropped without any reply.
    std::lock_guard<std::mutex> lock(loads_->mutex);
    loads_->bridge_alive = false;
    loads_->pending.clear();
  }
  if (engine_ptr_ != nullptr) {
    // duplex_ is shared with the audio callbacks, so its engine is cleared before the core can be
    // destroyed. Taking command_mutex_ waits out any synchronous command still inside the core.
    duplex_->set_engine(nullptr);
    std::lock_guard<std::mutex> lock(command_mutex_);
    engine_.reset();  // destroys the core now, or when a running load returns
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

bool ZantaroAudioEngine::runs_on_load_worker(std::string_view operation) {
  return operation == "player.load" || operation == "player.loadTrack";
}

void ZantaroAudioEngine::did_receive_script_message(const nlohmann::json& body) {
  std::optional<InvokeRequest> request = parse_invoke_message(body);
  // A message that does not parse, or one arriving after the core failed to build, gets no reply.
  if (!request || engine_ptr_ == nullptr) return;
  if (request->too_deep) {
    post_reply(request->request_id, std::string(kTooDeepReply));
    return;
  }
  // A load decodes a whole file: seconds in which the window, the page
  // server and every other command would otherwise stand still.
  if (runs_on_load_worker(request->operation)) {
    start_load(std::move(request->request_id), std::move(request->command_text));
    return;
  }
  // Every other command runs synchronously here and its reply is posted back through the main
  // queue.
  post_reply(request->request_id, invoke_json_string(engine_ptr_, request->command_text));
}

void ZantaroAudioEngine::did_receive_undecodable_message(const std::string& request_id) {
  if (engine_ptr_ == nullptr) return;
  post_reply(request_id, std::string(kUtf8ErrorReply));
}

void ZantaroAudioEngine::post_reply(const std::string& request_id, const std::string& reply) {
  std::string script = response_callback_script(request_id, reply);
  std::weak_ptr<ZantaroAudioEngine> weak = weak_from_this();
  services_.main_queue->post([weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (auto view = self->web_view_.lock()) view->evaluate_script(script);
  });
}

void ZantaroAudioEngine::start_load(std::string request_id, std::string command_text) {
  {
    std::lock_guard<std::mutex> lock(loads_->mutex);
    // Only one worker runs per bridge. If one is running, it picks up this load, so loads run in
    // arrival order. The worker clears worker_running under this same lock when it finds the queue
    // empty, so a load pushed here is never left without a worker.
    loads_->pending.push_back({std::move(request_id), std::move(command_text)});
    if (loads_->worker_running) return;
    loads_->worker_running = true;
  }
  // The worker owns what it touches: the queue state and the core handle.
  // It never holds the command lock, so commands run while it decodes.
  std::shared_ptr<LoadQueue> loads = loads_;
  std::shared_ptr<EngineHandle> engine = engine_;
  MainQueue* main_queue = services_.main_queue;
  std::weak_ptr<ZantaroAudioEngine> weak = weak_from_this();
  {
    // Counted before the thread starts, so wait_for_load_workers cannot miss it.
    std::lock_guard<std::mutex> lock(load_workers().mutex);
    ++load_workers().running;
  }
  // The worker captures no raw this; the weak pointer is locked only inside the posted task, on
  // the main thread.
  std::thread([loads, engine, main_queue, weak]() mutable {
    for (;;) {
      LoadQueue::Load load;
      {
        std::lock_guard<std::mutex> lock(loads->mutex);
        if (loads->pending.empty() || !loads->bridge_alive) {
          loads->worker_running = false;
          break;
        }
        load = std::move(loads->pending.front());
        loads->pending.pop_front();
      }
      // engine keeps the core alive for the whole decode even if the bridge is destroyed
      // meanwhile; no lock is passed, so this call is not serialized with main-thread commands.
      const std::string reply = run_command(*engine->core, engine->ptr, load.command_text, nullptr);
      std::string script = response_callback_script(load.request_id, reply);
      // The post happens while the loads lock is held, so it cannot slip in after the destructor
      // has set bridge_alive false.
      std::lock_guard<std::mutex> lock(loads->mutex);
      if (!loads->bridge_alive) continue;  // the reply is dropped
      main_queue->post([weak, script = std::move(script)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto view = self->web_view_.lock()) view->evaluate_script(script);
      });
    }
    engine.reset();  // the last holder destroys the core here, off the main thread
    WorkerCount& workers = load_workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    --workers.running;
    workers.none_left.notify_all();
  }).detach();
}

std::string ZantaroAudioEngine::invoke_json_string(KorvexMobileEngine* ptr, std::string_view json) {
  return run_command(*services_.core, ptr, json, &command_mutex_);
}

std::string ZantaroAudioEngine::run_command(StudioCore& core, KorvexMobileEngine* ptr,
                                            std::string_view json, std::mutex* lock) {
  // Text that is not well-formed UTF-8 never reaches the core.
  if (!is_valid_utf8(json)) return std::string(kUtf8ErrorReply);
  char* reply = nullptr;
  if (lock != nullptr) {
    std::lock_guard<std::mutex> guard(*lock);
    reply = core.invoke_json(ptr, reinterpret_cast<const uint8_t*>(json.data()), json.size());
  } else {
    reply = core.invoke_json(ptr, reinterpret_cast<const uint8_t*>(json.data()), json.size());
  }
  // A null reply becomes kNullResponseReply; otherwise the reply is copied before free_string
  // hands it back to the core.
  if (reply == nullptr) return std::string(kNullResponseReply);
  std::string copy(reply);
  core.free_string(reply);
  return copy;
}

// ---- audio session and routes ----------------------------------------------

void ZantaroAudioEngine::configure_audio_session() {
  AudioSession& session = *services_.session;
  // Each step runs only if the one before it succeeded. The buffer duration is 128 / 48000 s,
  // about 2.67 ms, the same as kTapBufferFrames. On any error only the first message is logged and
  // no route is reported.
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
  // The core's reply to the route command is discarded.
  invoke_json_string(engine_ptr_, route_command_text(route));
}

// ---- duplex audio ----------------------------------------------------------

void ZantaroAudioEngine::setup_duplex_audio() {
  DuplexAudio& audio = *services_.audio;
  // Without a processing format, no tap is installed, no source is attached and the audio is not
  // started.
  if (!audio.make_processing_format()) return;
  std::shared_ptr<DuplexSteps> steps = duplex_;
  audio.remove_input_tap();
  // The callbacks capture the shared DuplexSteps rather than the bridge, so a late capture or
  // render still has live steps to call.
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
        // Each role locks the weak pointer separately, so a bridge released between the two drains
        // does not get the second one.
        if (auto self = weak.lock()) self->drain_role_packets(0, "primary");
        if (auto self = weak.lock()) self->drain_role_packets(1, "backing");
      });
}

void ZantaroAudioEngine::drain_role_packets(uint8_t role_code, std::string_view role_name) {
  if (engine_ptr_ == nullptr) return;
  // At most kPacketsPerRolePerTick packets per role per tick, e.g. 4 packets every 15 ms. A result
  // other than 1 (0 for an empty queue, negative for an error) ends the drain early.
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
    // The view is looked up for each packet; with no view, the packet is still popped and then
    // dropped.
    if (auto view = web_view_.lock()) view->evaluate_script(script);
  }
}

}  // namespace korvex
