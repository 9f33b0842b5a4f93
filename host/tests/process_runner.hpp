// Runs a program for a test: given stdin, captured stdout and stderr, extra
// environment, and a deadline after which it is stopped (SIGTERM, then
// SIGKILL). With `stop_when`, it is also stopped as soon as its stdout or
// stderr shows that text.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace korvex::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed or not started
  bool timed_out = false;
  bool stopped = false;  // stopped on seeing `stop_when`
  std::string out;
  std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& input, std::chrono::milliseconds limit,
                          const std::string& stop_when = "");

}  // namespace korvex::testing
