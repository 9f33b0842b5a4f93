/*
 * Runs a program as a child with its stdin and stdout on pipes and its stderr in a log file, then
 * drives it with one-line JSON commands. Each command gets a rising id, and its reply is matched
 * by that id. read_line buffers the child's output and splits it into lines under a deadline, and
 * call sends a command and reads lines until its reply comes. stop ends the child and closes both
 * pipes. If setup fails, no pid or pipe is stored.
 */
#include "driven_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace korvex::testing {

using Clock = std::chrono::steady_clock;

DrivenProcess::DrivenProcess(const std::vector<std::string>& argv, const std::string& log_path)
    : log_path_(log_path) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // If the parent has already died before prctl takes effect, the child would never get the
    // signal, so the getppid check exits at once instead.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // The dup2 copies lose O_CLOEXEC while the pipe originals keep it, so only the three standard
    // streams survive exec.
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Dropping the child's ends lets read see end of file once the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (log_fd >= 0) close(log_fd);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return;
  }
  // A write to a child that has exited then fails with EPIPE instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  pid_ = pid;
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
}

DrivenProcess::~DrivenProcess() { stop(std::chrono::seconds(5)); }

bool DrivenProcess::read_line(std::string& line, Clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd = {from_child_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout or error, any partial line stays in buffer_ for the next read.
    if (ready <= 0) return false;
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the program closed its output
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json DrivenProcess::call(nlohmann::json command, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return nullptr;
  const int id = next_id_++;
  command["id"] = id;
  const std::string text = command.dump() + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(to_child_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    written += static_cast<size_t>(n);
  }
  const auto deadline = Clock::now() + limit;
  std::string line;
  while (read_line(line, deadline)) {
    // Parsing without exceptions turns a non-JSON line into a discarded value, not an object, so
    // it lands in chatter_.
    nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("id")) {
      if (reply["id"] == id) return reply;
      continue;  // a late reply to a call that gave up
    }
    chatter_ += line + "\n";
    // Only the last 8192 bytes are kept.
    if (chatter_.size() > 8192) chatter_.erase(0, chatter_.size() - 8192);
  }
  return nullptr;
}

int DrivenProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + grace;
  bool exited = false;
  while (!exited) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // Any error other than EINTR, such as ECHILD, ends the wait without counting as an exit.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      exited = r == pid_;
      break;
    }
    if (Clock::now() > deadline) break;
    usleep(10000);
  }
  if (!exited) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  close(to_child_);
  close(from_child_);
  to_child_ = from_child_ = -1;
  // Returns -1 for a child that was signalled, killed after the grace period or never reaped.
  return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korvex::testing
