// Finding a running JACK (or PipeWire JACK) server, and starting a private
// one when there is none.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace korvex {

// True when a client can connect to the server of that name ("" for the
// default server) without starting one.
bool jack_server_running(const std::string& server_name);

// True when ALSA shows a playback device.
bool alsa_has_playback_device();

class PrivateJackServer {
 public:
  // Starts `jackd -n name` at 48000 Hz with 128-frame periods, on the ALSA
  // default device when there is one, else (or when that fails) on the dummy
  // driver, and waits until it accepts clients. Null with `error` set when
  // no server came up. `driver` tells which driver runs.
  static std::unique_ptr<PrivateJackServer> start(const std::string& name, std::string& driver,
                                                  std::string& error);

  // Stops the server and waits for it to exit.
  ~PrivateJackServer();

  const std::string& name() const { return name_; }

 private:
  PrivateJackServer(std::string name, pid_t pid) : name_(std::move(name)), pid_(pid) {}
  static pid_t spawn(const std::string& name, bool alsa);
  static bool wait_ready(const std::string& name, pid_t pid);

  std::string name_;
  pid_t pid_;
};

}  // namespace korvex
