/*
 * Implements the host platform services on GLib: a task queue for the main loop, repeating timers,
 * a syslog log and Base64. GlibMainQueue::post appends under a mutex and attaches at most one idle
 * source to the default context. That source drains tasks in order. It holds its own shared_ptr to
 * the state, so it can run after the queue object is gone; the destructor's closed flag then drops
 * every pending and later task. Each timer attaches to the calling thread's default context and
 * stops when invalidated or destroyed.
 */
#include "glib_platform.hpp"

#include <glib.h>
#include <syslog.h>

#include <deque>
#include <mutex>

namespace korvex {

// ---- main queue --------------------------------------------------------------

struct GlibMainQueue::State {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  // True from the post that attaches an idle source until that source finds nothing to run, so
  // that post attaches no second one.
  bool scheduled = false;
  bool closed = false;
};

namespace {

// One idle source drains the whole queue, so tasks keep their order whatever
// GLib does with sources of equal priority.
gboolean run_queue(gpointer data) {
  // The data is a heap-held shared_ptr owned by the source, so the state stays valid even after
  // the queue was destroyed.
  auto& state = **static_cast<std::shared_ptr<GlibMainQueue::State>*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      // Clearing scheduled under the lock means a post after this point attaches a fresh source.
      if (state.tasks.empty() || state.closed) {
        state.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(state.tasks.front());
      state.tasks.pop_front();
    }
    // Runs outside the lock, so a task may post again; that task joins this same drain because
    // scheduled is still true.
    task();
  }
}

// Destroy notify for the source: drops its share of the state.
void release_state(gpointer data) { delete static_cast<std::shared_ptr<GlibMainQueue::State>*>(data); }

}  // namespace

GlibMainQueue::GlibMainQueue() : state_(std::make_shared<State>()) {}

GlibMainQueue::~GlibMainQueue() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closed = true;
  state_->tasks.clear();
}

void GlibMainQueue::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->tasks.push_back(std::move(task));
    if (state_->scheduled) return;
    state_->scheduled = true;
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queue, new std::shared_ptr<State>(state_), release_state);
}

// ---- timer -------------------------------------------------------------------

namespace {

class GlibTimer : public RepeatingTimer {
 public:
  GlibTimer(std::chrono::milliseconds interval, std::function<void()> tick)
      : tick_(std::move(tick)) {
    source_ = g_timeout_source_new(static_cast<guint>(interval.count()));
    g_source_set_callback(source_, &GlibTimer::fire, this, nullptr);
    // Ticks are delivered on the loop of this thread-default context, or the global default when
    // none is pushed.
    g_source_attach(source_, g_main_context_get_thread_default());
  }
  ~GlibTimer() override { invalidate(); }

  void invalidate() override {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<GlibTimer*>(data);
    // Copy: the tick may invalidate or destroy this timer.
    std::function<void()> tick = self->tick_;
    tick();
    return G_SOURCE_CONTINUE;
  }

  std::function<void()> tick_;
  GSource* source_ = nullptr;
};

}  // namespace

std::unique_ptr<RepeatingTimer> GlibTimerScheduler::schedule_repeating(
    std::chrono::milliseconds interval, std::function<void()> tick) {
  return std::make_unique<GlibTimer>(interval, std::move(tick));
}

// ---- log and Base64 ------------------------------------------------------------

SyslogLog::SyslogLog(const char* ident) { openlog(ident, LOG_PID | LOG_PERROR, LOG_USER); }

// Every line goes out at LOG_ERR; LOG_PERROR, set in the constructor, also copies it to stderr.
void SyslogLog::write(const std::string& line) { syslog(LOG_ERR, "%s", line.c_str()); }

std::string GlibBase64::encode(const uint8_t* bytes, size_t length) {
  gchar* text = g_base64_encode(bytes, length);
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace korvex
