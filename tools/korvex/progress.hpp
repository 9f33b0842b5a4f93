// A one-line progress display on the terminal; silent when stderr is not one.
#pragma once

#include <chrono>
#include <string>

namespace korvex::cli {

bool stderr_is_terminal();

class ProgressBar {
 public:
  explicit ProgressBar(std::string label, bool enabled = stderr_is_terminal());
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Fraction done, 0..1; redraws at most ten times a second.
  void update(double fraction);
  // A text line instead of a bar ("3/10 song.mp3").
  void status(const std::string& text);
  // Clears the line.
  void finish();

 private:
  void draw(const std::string& line);

  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace korvex::cli
