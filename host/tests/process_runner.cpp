/*
 * Runs one child program over three pipes. Input is written to its stdin without blocking while
 * one poll loop drains stdout and stderr until both close. Each run gets a fresh XDG_DATA_HOME,
 * removed afterwards. The deadline or a stop_when match sends SIGTERM and starts a 5 s grace
 * period, then SIGKILL; the child is always reaped.
 */
#include "process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace korvex::testing {

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& input, std::chrono::milliseconds limit,
                          const std::string& stop_when) {
  using Clock = std::chrono::steady_clock;
  ProcessResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  // A data folder of its own for each run: what one run keeps (the song
  // library, the chosen route) must not reach the next test's run.
  std::string data_home = (std::filesystem::temp_directory_path() / "zantaro-run-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; if it fails, the child keeps the inherited
  // XDG_DATA_HOME.
  if (mkdtemp(data_home.data()) == nullptr) data_home.clear();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    if (!data_home.empty()) setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Closing the child's ends here lets reads see end-of-file once the child closes its copies; the
  // fork-failure path below relies on these closes too.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (!data_home.empty()) std::filesystem::remove_all(data_home);
    return result;
  }
  // Without this, a write to a child that has closed its stdin would kill this process; ignored,
  // the write fails and the input pipe is closed.
  signal(SIGPIPE, SIG_IGN);
  int in_fd = in_pipe[1];
  size_t written = 0;
  // With no input, stdin is closed at once so the child reads end-of-file; otherwise writes are
  // non-blocking so a full pipe cannot stall the loop.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }

  // Past the deadline, or once `stop_when` shows up, the program is asked to
  // stop and its remaining output is still read; after the grace period it
  // is killed.
  Clock::time_point deadline = Clock::now() + limit;
  bool terminating = false;
  bool killed = false;
  int fds_open[2] = {out_pipe[0], err_pipe[0]};
  char buffer[65536];
  while (fds_open[0] >= 0 || fds_open[1] >= 0) {
    if (Clock::now() >= deadline) {
      if (!terminating) {
        // A run already stopped by a stop_when match is not also marked timed out.
        if (!result.stopped) result.timed_out = true;
        terminating = true;
        kill(pid, SIGTERM);
        deadline = Clock::now() + std::chrono::seconds(5);
      } else {
        kill(pid, SIGKILL);
        killed = true;
        break;
      }
    }
    if (!terminating && result.stopped) {
      terminating = true;
      kill(pid, SIGTERM);
      deadline = Clock::now() + std::chrono::seconds(5);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[3] = {{fds_open[0], POLLIN, 0}, {fds_open[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left > 0 ? left : 0)) < 0) continue;
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR lead to a read too, so the zero or negative result that follows closes
      // the stream.
      if (fds_open[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds_open[i], buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        const std::string& text = i == 0 ? result.out : result.err;
        // The whole accumulated stream is searched, so a match split across two reads is still
        // found.
        if (!stop_when.empty() && text.find(stop_when) != std::string::npos) {
          result.stopped = true;
        }
      } else {
        close(fds_open[i]);
        fds_open[i] = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  for (int fd : fds_open) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  const auto wait_until = [&](Clock::time_point limit_time) {
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > limit_time) return false;
      usleep(10000);
    }
    return true;
  };
  // After SIGKILL the wait blocks. Otherwise the child has until the current deadline; then it
  // gets SIGTERM if none was sent yet. SIGKILL follows after a further 5 s, or at once when the
  // grace period has already run.
  if (killed) {
    waitpid(pid, &status, 0);
  } else if (!wait_until(deadline)) {
    if (!terminating) {
      result.timed_out = true;
      kill(pid, SIGTERM);
    }
    if (terminating || !wait_until(Clock::now() + std::chrono::seconds(5))) {
      kill(pid, SIGKILL);
      killed = true;
      waitpid(pid, &status, 0);
    }
  }
  // A killed or signalled child leaves exit_code at -1.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (!data_home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(data_home, ec);
  }
  return result;
}

}  // namespace korvex::testing
