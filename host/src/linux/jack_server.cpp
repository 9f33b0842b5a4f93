/*
 * Probes for a JACK server by briefly opening a client, and runs a private jackd as a child
 * process. start tries the ALSA default device and then the dummy driver, forking and executing
 * jackd for each and polling until the named server accepts clients or the child exits. The
 * returned object owns the child's pid and on destruction stops it with SIGTERM, then SIGKILL if
 * needed.
 */
#include "jack_server.hpp"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // A negative result, such as for a pid that is not a child of this process, counts as exited,
    // since there is nothing left to wait for.
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  // Up to five seconds for a clean exit, then five more after SIGKILL.
  if (!wait_exit(pid, std::chrono::seconds(5))) {
    kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(5));
  }
}

}  // namespace

bool jack_server_running(const std::string& server_name) {
  // A missing server is an expected answer here, not an error to print.
  jack_set_error_function([](const char*) {});
  // Restores JACK's default error output on every return path.
  struct Restore {
    ~Restore() { jack_set_error_function(nullptr); }
  } restore;
  int flags = JackNoStartServer;
  if (!server_name.empty()) flags |= JackServerName;
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("zantaro-probe", static_cast<jack_options_t>(flags | JackUseExactName),
                                          &status, server_name.c_str());
  // If another probe holds the exact name, JACK may pick a free one on retry, so a taken name is
  // not mistaken for a missing server.
  if (probe == nullptr && (status & JackNameNotUnique) != 0) {
    probe = jack_client_open("zantaro-probe", static_cast<jack_options_t>(flags), &status,
                             server_name.c_str());
  }
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

bool alsa_has_playback_device() {
  // A missing or unreadable file reads as no playback device.
  std::ifstream pcm("/proc/asound/pcm");
  std::string line;
  while (std::getline(pcm, line)) {
    if (line.find("playback") != std::string::npos) return true;
  }
  return false;
}

pid_t PrivateJackServer::spawn(const std::string& name, bool alsa) {
  std::vector<std::string> args = {"jackd", "-n", name};
  if (alsa) {
    // ALSA default device at 48000 Hz, 128-frame periods, two periods; the dummy driver uses the
    // same rate and period with one capture and two playback channels.
    args.insert(args.end(), {"-d", "alsa", "-d", "default", "-r", "48000", "-p", "128", "-n", "2"});
  } else {
    args.insert(args.end(), {"-d", "dummy", "-r", "48000", "-p", "128", "-C", "1", "-P", "2"});
  }
  std::vector<char*> argv;
  // The argument vector is built before fork, so the child only opens, duplicates descriptors and
  // executes.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive the studio, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Its chatter would mix with the studio's own output.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    execvp("jackd", argv.data());
    // 127 is the exit code when jackd cannot be run; wait_ready then sees the child exit and
    // reports not ready.
    _exit(127);
  }
  return pid;
}

bool PrivateJackServer::wait_ready(const std::string& name, pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    int status = 0;
    // A child reaped here needs no stopping.
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it gave up
    if (jack_server_running(name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // After ten seconds the child is stopped so it does not linger unowned.
  stop_process(pid);
  return false;
}

std::unique_ptr<PrivateJackServer> PrivateJackServer::start(const std::string& name,
                                                            std::string& driver,
                                                            std::string& error) {
  bool alsa_failed = false;
  for (const bool alsa : {true, false}) {
    if (alsa && !alsa_has_playback_device()) continue;
    const pid_t pid = spawn(name, alsa);
    // Only a failed fork gives a negative pid; a jackd that cannot be executed shows up as "jackd
    // did not come up".
    if (pid < 0) {
      error = "jackd could not be started (is jackd2 installed?)";
      return nullptr;
    }
    if (wait_ready(name, pid)) {
      if (alsa) {
        driver = "the ALSA default device";
      } else if (alsa_failed) {
        driver = "the dummy driver (the ALSA default device did not open: nothing is audible)";
      } else {
        driver = "the dummy driver (no sound card: nothing is audible)";
      }
      // new rather than make_unique, since the constructor is private.
      return std::unique_ptr<PrivateJackServer>(new PrivateJackServer(name, pid));
    }
    // With no sound card ALSA is skipped and this stays false, so the dummy text says "no sound
    // card" rather than that ALSA failed.
    alsa_failed = alsa;
  }
  error = "jackd did not come up";
  return nullptr;
}

PrivateJackServer::~PrivateJackServer() { stop_process(pid_); }

}  // namespace korvex
