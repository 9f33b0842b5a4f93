// Failures the program reports as one line and an exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace korvex::cli {

// Exit statuses: 1 when an input cannot be read or an output written,
// 2 when the command line itself is wrong.
inline constexpr int kExitInput = 1;
inline constexpr int kExitUsage = 2;

struct CliError : std::runtime_error {
  CliError(int status_code, const std::string& message)
      : std::runtime_error(message), status(status_code) {}
  int status;
};

inline CliError input_error(const std::string& message) { return {kExitInput, message}; }
inline CliError usage_error(const std::string& message) { return {kExitUsage, message}; }

}  // namespace korvex::cli
