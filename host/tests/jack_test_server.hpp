// A private JACK server with the dummy driver for a test, under a unique
// name so parallel runs stay apart; stopped with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvex::testing {

// "<prefix>-<pid>-<counter>": unique across processes and within one.
std::string unique_name(const char* prefix);

// True when `jack_wait -c` says the server of that name runs.
bool jack_wait_running(const std::string& name);

// jackd -r -n NAME -d dummy -r RATE -p 128 (not real-time), its output
// discarded; it is killed when the test process dies.
pid_t spawn_jackd(const std::string& name, const char* rate);

class JackTestServer {
 public:
  // Starts a 48000 Hz server and waits (up to 10 s) until it runs.
  JackTestServer();
  ~JackTestServer() { stop(); }

  JackTestServer(const JackTestServer&) = delete;
  JackTestServer& operator=(const JackTestServer&) = delete;

  // SIGTERM, then SIGKILL after 5 s; waits for the exit.
  void stop();

  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace korvex::testing
