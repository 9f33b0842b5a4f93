// A program driven line by line for a test: JSON commands on its stdin, JSON
// replies read from its stdout (other output kept aside), its stderr kept
// in a log file. It is stopped
// (SIGTERM) when the test process dies.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex::testing {

class DrivenProcess {
 public:
  DrivenProcess(const std::vector<std::string>& argv, const std::string& log_path);
  // Stops the program if it still runs.
  ~DrivenProcess();

  DrivenProcess(const DrivenProcess&) = delete;
  DrivenProcess& operator=(const DrivenProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Sends `command` with a fresh "id" and returns the reply with that id;
  // lines that are not replies (a library's chatter) are skipped. Null when
  // no reply came in time or the program is gone.
  nlohmann::json call(nlohmann::json command, std::chrono::milliseconds limit);

  // SIGTERM, then SIGKILL after `grace`; the exit status, or -1 when killed.
  int stop(std::chrono::milliseconds grace);

  const std::string& log_path() const { return log_path_; }
  // The latest stdout lines that were not replies (at most about 8 KB).
  const std::string& chatter() const { return chatter_; }

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  std::string log_path_;
  std::string chatter_;
  int next_id_ = 1;
};

}  // namespace korvex::testing
