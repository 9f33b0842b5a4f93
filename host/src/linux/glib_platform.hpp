// Main queue, repeating timer, system log and Base64 on GLib's default main
// context (the loop GTK runs, or the headless program's own loop).
#pragma once

#include <memory>
#include <string>

#include "platform.hpp"

namespace korvex {

// Tasks posted from any thread run on the default main context, one at a
// time, in the order they were posted.
class GlibMainQueue : public MainQueue {
 public:
  GlibMainQueue();
  ~GlibMainQueue() override;
  void post(std::function<void()> task) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class GlibTimerScheduler : public TimerScheduler {
 public:
  std::unique_ptr<RepeatingTimer> schedule_repeating(std::chrono::milliseconds interval,
                                                     std::function<void()> tick) override;
};

// syslog, echoed to standard error so a user at a terminal sees it too.
class SyslogLog : public SystemLog {
 public:
  explicit SyslogLog(const char* ident = "zantaro-studio");
  void write(const std::string& line) override;
};

class GlibBase64 : public Base64Encoder {
 public:
  std::string encode(const uint8_t* bytes, size_t length) override;
};

}  // namespace korvex
