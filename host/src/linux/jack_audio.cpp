/*
 * Drives one JACK client as both the audio session and the duplex engine. open_client registers
 * one capture and two playback ports and the JACK callbacks; after activation JACK calls process
 * each period, which clears both outputs and, while running_ is set, passes the microphone buffer
 * to the tap and the outputs to the render step. Connection and port-registration notifications
 * arrive on a JACK thread and are forwarded through the main queue to a single route-change
 * observer. stop and the process callback hand off through running_ and in_cycle_, and a server
 * shutdown sets server_gone_ so later calls stop querying or waiting on it.
 */
#include "jack_audio.hpp"

#include <jack/jack.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "output_port_names.hpp"

namespace korvex {

// Shared so tasks posted by notify_route_change can hold it weakly and find it gone after
// destruction; the mutex guards the observer across threads.
struct JackAudio::ObserverSlot {
  std::mutex mutex;
  std::function<void()> observer;
};

namespace {

std::string status_text(jack_status_t status) {
  std::string text;
  // Appends one phrase per set bit, comma-separated: JackServerFailed with JackServerError gives
  // both phrases joined by ", ".
  const auto add = [&](jack_status_t bit, const char* what) {
    if ((status & bit) == 0) return;
    if (!text.empty()) text += ", ";
    text += what;
  };
  add(JackServerFailed, "no JACK server is running or it cannot be reached");
  add(JackServerError, "the JACK server reported an error");
  add(JackNameNotUnique, "the client name is taken");
  add(JackVersionError, "the JACK server speaks another protocol version");
  add(JackInitFailure, "the JACK client could not be initialised");
  add(JackShmFailure, "JACK shared memory is unavailable");
  // A status with none of the listed bits still yields a readable message.
  if (text.empty()) text = "the JACK client could not be opened";
  return text;
}

}  // namespace

JackAudio::JackAudio(Options options, MainQueue& main_queue)
    : options_(std::move(options)),
      main_queue_(main_queue),
      observer_(std::make_shared<ObserverSlot>()) {}

JackAudio::~JackAudio() {
  // The observer goes first so notifications still queued find nothing to call, and stop runs
  // before the close because it needs the open client to deactivate.
  remove_route_change_observer();
  stop();
  if (client_ != nullptr) jack_client_close(client_);
}

std::string JackAudio::port_name(const char* short_name) const {
  // Once open, the name JACK granted is used, since without an exact-name request JACK may rename
  // a client whose name is taken; before that, the requested name is used.
  const char* client = client_ != nullptr ? jack_get_client_name(client_) : options_.client_name.c_str();
  return std::string(client) + ":" + short_name;
}

// ---- session -------------------------------------------------------------------

PlatformError JackAudio::open_client() {
  // Opening happens once; a later call from the session or from start reuses the client. The
  // setenv below passes 0, so a value the user already set is kept; 128 frames at 48000 Hz is
  // about 2.7 ms.
  if (client_ != nullptr) return std::nullopt;
  // On PipeWire the quantum follows the client's latency request.
  setenv("PIPEWIRE_LATENCY", "128/48000", 0);
  jack_status_t status{};
  // JackNoStartServer makes the open fail rather than launch a server, and the server name
  // argument is read only when JackServerName is set.
  int flags = JackNoStartServer;
  if (!options_.server_name.empty()) flags |= JackServerName;
  client_ = jack_client_open(options_.client_name.c_str(), static_cast<jack_options_t>(flags),
                             &status, options_.server_name.c_str());
  if (client_ == nullptr) return status_text(status);

  capture_ = jack_port_register(client_, kCapturePort, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  playback_[0] =
      jack_port_register(client_, kPlaybackLeftPort, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  playback_[1] =
      jack_port_register(client_, kPlaybackRightPort, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  if (capture_ == nullptr || playback_[0] == nullptr || playback_[1] == nullptr) {
    // Closing and clearing the client after a partial registration lets a later call start over.
    jack_client_close(client_);
    client_ = nullptr;
    return std::string("the JACK ports could not be registered");
  }
  // Callbacks are set before jack_activate, and each gets this as its argument, so the object must
  // outlive the client, which the destructor closes.
  jack_set_process_callback(client_, &JackAudio::process, this);
  jack_set_port_connect_callback(client_, &JackAudio::port_connect, this);
  jack_set_port_registration_callback(client_, &JackAudio::port_registration, this);
  jack_on_info_shutdown(client_, &JackAudio::on_shutdown, this);
  return std::nullopt;
}

// Opening the client is all this needs, since the one client both captures and plays.
PlatformError JackAudio::set_category_play_and_record() { return open_client(); }

PlatformError JackAudio::set_preferred_sample_rate(double hz) {
  if (client_ == nullptr) return std::string("no JACK client");
  const jack_nframes_t rate = jack_get_sample_rate(client_);
  // A client cannot change the server's rate, so a mismatch is only reported: with the server at
  // 44100 and hz 48000 the message names both and suggests -r 48000.
  if (static_cast<double>(rate) != hz) {
    return "the JACK server runs at " + std::to_string(rate) + " Hz; the studio needs " +
           std::to_string(static_cast<long>(hz)) + " Hz (restart the server with -r " +
           std::to_string(static_cast<long>(hz)) + ")";
  }
  return std::nullopt;
}

PlatformError JackAudio::set_preferred_io_buffer_duration(double) {
  // A preference only: a shared server's period belongs to all its clients,
  // and a private server is started with 128 frames already.
  return std::nullopt;
}

PlatformError JackAudio::activate_client() {
  if (client_ == nullptr) return std::string("no JACK client");
  // Activation and auto-connection happen once; a repeated call succeeds without reconnecting.
  if (active_) return std::nullopt;
  if (jack_activate(client_) != 0) return std::string("the JACK client could not be activated");
  active_ = true;
  if (options_.auto_connect) connect_to_system_ports();
  return std::nullopt;
}

PlatformError JackAudio::activate() { return activate_client(); }

void JackAudio::connect_to_system_ports() {
  if (const char** sources = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                            JackPortIsPhysical | JackPortIsOutput)) {
    // Only the first physical capture source feeds the microphone port, and connection results are
    // not checked.
    if (sources[0] != nullptr) jack_connect(client_, sources[0], jack_port_name(capture_));
    jack_free(sources);
  }
  if (const char** sinks = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsPhysical | JackPortIsInput)) {
    if (sinks[0] != nullptr) {
      jack_connect(client_, jack_port_name(playback_[0]), sinks[0]);
      // A mono device gets both channels.
      const char* right = sinks[1] != nullptr ? sinks[1] : sinks[0];
      jack_connect(client_, jack_port_name(playback_[1]), right);
    }
    jack_free(sinks);
  }
}

std::vector<OutputPortType> JackAudio::current_outputs() {
  // An override is returned as is, even with no client open.
  if (options_.route_override) return *options_.route_override;
  std::vector<OutputPortType> outputs;
  // With no client, or after the server went away, there are no connections to read and the list
  // is empty.
  if (client_ == nullptr || server_gone_.load()) return outputs;
  const size_t name_size = static_cast<size_t>(jack_port_name_size()) + 1;
  // Two slots, one per alias JACK keeps for a port, each sized for a full port name plus its
  // terminator.
  std::vector<char> alias_storage(2 * name_size);
  for (jack_port_t* port : playback_) {
    const char** connections = jack_port_get_all_connections(client_, port);
    if (connections == nullptr) continue;
    // One entry per connection of each playback port: left and right both wired to one device give
    // two entries of the same kind, and unconnected ports add none.
    for (size_t i = 0; connections[i] != nullptr; ++i) {
      std::vector<std::string_view> names = {connections[i]};
      char* aliases[2] = {alias_storage.data(), alias_storage.data() + name_size};
      // A connected port that can no longer be looked up is judged by its name alone.
      if (jack_port_t* other = jack_port_by_name(client_, connections[i])) {
        const int count = jack_port_get_aliases(other, aliases);
        for (int a = 0; a < count; ++a) names.emplace_back(aliases[a]);
      }
      outputs.push_back(output_port_type_from_names(names.data(), names.size()));
    }
    jack_free(connections);
  }
  return outputs;
}

void JackAudio::add_route_change_observer(std::function<void()> observer) {
  // A single slot: adding replaces any earlier observer.
  std::lock_guard<std::mutex> lock(observer_->mutex);
  observer_->observer = std::move(observer);
}

void JackAudio::remove_route_change_observer() {
  std::lock_guard<std::mutex> lock(observer_->mutex);
  observer_->observer = nullptr;
}

// Runs on a JACK notification thread: JACK must not be called back from
// here, so the observer runs later on the main thread.
void JackAudio::notify_route_change() {
  // The weak pointer lets a task queued before destruction run harmlessly after it.
  std::weak_ptr<ObserverSlot> weak = observer_;
  main_queue_.post([weak] {
    auto slot = weak.lock();
    if (!slot) return;
    std::function<void()> observer;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      // The observer is copied under the lock and called outside it, so it may add or remove the
      // observer itself without deadlocking.
      observer = slot->observer;
    }
    if (observer) observer();
  });
}

void JackAudio::port_connect(jack_port_id_t a, jack_port_id_t b, int, void* arg) {
  auto* self = static_cast<JackAudio*>(arg);
  jack_port_t* pa = jack_port_by_id(self->client_, a);
  jack_port_t* pb = jack_port_by_id(self->client_, b);
  for (jack_port_t* mine : self->playback_) {
    // Only connections touching a playback port change the route; capture-port changes are
    // ignored.
    if (mine != nullptr && (pa == mine || pb == mine)) {
      self->notify_route_change();
      return;
    }
  }
}

void JackAudio::port_registration(jack_port_id_t port, int, void* arg) {
  // A device that goes away takes its connections with it; look again.
  auto* self = static_cast<JackAudio*>(arg);
  jack_port_t* p = jack_port_by_id(self->client_, port);
  // This client's ports and other clients' output ports are skipped, leaving input ports playback
  // could reach; a port JACK no longer knows (null) still triggers a look.
  if (p != nullptr && jack_port_is_mine(self->client_, p)) return;
  if (p != nullptr && (jack_port_flags(p) & JackPortIsInput) == 0) return;
  self->notify_route_change();
}

void JackAudio::on_shutdown(jack_status_t, const char* reason, void* arg) {
  auto* self = static_cast<JackAudio*>(arg);
  // Set on the JACK thread so current_outputs stops querying and stop stops waiting for a cycle
  // that will not come.
  self->server_gone_.store(true);
  self->running_.store(false);
  std::string why = reason != nullptr ? reason : "";
  // The reason is copied into the task, which runs on the main thread after this callback
  // returned.
  self->main_queue_.post([why] {
    std::fprintf(stderr, "zantaro-studio: the JACK server went away (%s); audio stopped\n", why.c_str());
  });
}

// ---- duplex engine --------------------------------------------------------------

bool JackAudio::make_processing_format() {
  // JACK ports carry 32-bit floats, one buffer per channel: the processing
  // format needs no conversion.
  return true;
}

void JackAudio::remove_input_tap() { tap_ = nullptr; }

void JackAudio::install_input_tap(uint32_t, CaptureStep step) {
  // The tap sees one buffer per JACK period; the period is the server's.
  tap_ = std::move(step);
}

void JackAudio::attach_source(RenderStep step) { render_ = std::move(step); }

PlatformError JackAudio::start() {
  // start opens the client itself, so it works without the session calls first.
  if (PlatformError error = open_client()) return error;
  const jack_nframes_t rate = jack_get_sample_rate(client_);
  // Unlike set_preferred_sample_rate, this check is fixed to kStudioRate.
  if (rate != kStudioRate) {
    return "the JACK server runs at " + std::to_string(rate) +
           " Hz; the studio processes audio only at 48000 Hz";
  }
  // Set before activation so the first cycle already renders; on the rate error above it stays
  // untouched.
  running_.store(true, std::memory_order_release);
  return activate_client();
}

void JackAudio::stop() {
  // jack_deactivate may cancel the process thread wherever it is, and a
  // cancel landing inside the studio core would end the process. So first
  // let any cycle that saw running_ still set leave the render steps; later
  // cycles see it cleared (both sides use sequentially consistent order).
  running_.store(false);
  if (client_ != nullptr && active_) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every millisecond, at most two seconds, and not at all once the server is gone.
    while (in_cycle_.load() && !server_gone_.load() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    jack_deactivate(client_);
    active_ = false;
  }
}

int JackAudio::process(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<JackAudio*>(arg);
  // Buffers are fetched anew each cycle; the capture side is one mono buffer.
  auto* in = static_cast<float*>(jack_port_get_buffer(self->capture_, frames));
  float* outs[2] = {static_cast<float*>(jack_port_get_buffer(self->playback_[0], frames)),
                    static_cast<float*>(jack_port_get_buffer(self->playback_[1], frames))};
  // Output a render step leaves untouched must be silence, not stale data.
  std::memset(outs[0], 0, frames * sizeof(float));
  std::memset(outs[1], 0, frames * sizeof(float));
  // Raised before running_ is read, which is the order the wait in stop depends on.
  self->in_cycle_.store(true);
  if (self->running_.load()) {
    if (self->tap_) {
      const float* channels[1] = {in};
      // One channel of `frames` samples, pointing straight into JACK's buffer.
      self->tap_(CaptureBuffer{channels, 1, frames});
    }
    if (self->render_) self->render_(frames, OutputBufferList{outs, 2});
  }
  self->in_cycle_.store(false, std::memory_order_release);
  // Returning 0 keeps the client in the graph; a nonzero return would make JACK drop it.
  return 0;
}

}  // namespace korvex
