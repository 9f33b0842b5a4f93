/*
 * Launches a private jackd under a unique name in a forked child. It then polls every 50 ms, for
 * up to 10 s, until jack_wait reports the server running or the child has already exited. stop()
 * terminates and reaps it. pid_ returns to -1 once the child is reaped, so a second stop(), such
 * as the destructor's, does nothing.
 */
#include "jack_test_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include "process_runner.hpp"

namespace korvex::testing {

using namespace std::chrono_literals;

std::string unique_name(const char* prefix) {
  static int counter = 0;
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

bool jack_wait_running(const std::string& name) {
  const auto r = run_process({"jack_wait", "-s", name, "-c"}, {}, "", 5s);
  // Checks for "not running" first, since that text also contains "running".
  return r.out.find("not running") == std::string::npos && r.out.find("running") != std::string::npos;
}

pid_t spawn_jackd(const std::string& name, const char* rate) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null_fd = open("/dev/null", O_RDWR);  // keep its chatter out of the test log
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execlp("jackd", "jackd", "-r", "-n", name.c_str(), "-d", "dummy", "-r", rate, "-p", "128", "-C",
           "1", "-P", "2", static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  return pid;
}

JackTestServer::JackTestServer() : name_(unique_name("zantaro-test")) {
  pid_ = spawn_jackd(name_, "48000");
  const gint64 until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < until) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (jack_wait_running(name_)) {
      ready_ = true;
      return;
    }
    g_usleep(50000);
  }
}

void JackTestServer::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const gint64 until = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (g_get_monotonic_time() > until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    g_usleep(10000);
  }
  pid_ = -1;
}

}  // namespace korvex::testing
