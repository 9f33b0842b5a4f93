/*
 * Draws one line of progress on stderr and redraws it in place with a carriage return and the ANSI
 * erase-line escape; a disabled bar does nothing at all. update builds the bar and a time estimate
 * but redraws at most every 100 ms unless the fraction has reached 1. draw marks that text is on
 * screen, so finish, which the destructor also runs, erases the line only when something was
 * drawn.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace korvex::cli {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

ProgressBar::ProgressBar(std::string label, bool enabled)
    : label_(std::move(label)),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - std::chrono::seconds(1)) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double fraction) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_draw_ < std::chrono::milliseconds(100) && fraction < 1.0) return;
  last_draw_ = now;
  fraction = std::clamp(fraction, 0.0, 1.0);
  constexpr int kWidth = 30;
  // Truncates, so 0.5 fills 15 of the 30 cells and 0.999 fills 29.
  const int filled = static_cast<int>(fraction * kWidth);
  std::string line = label_ + " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
  char tail[64];
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // Too early for an estimate that means anything.
  if (fraction > 0.02 && fraction < 1.0) {
    // Remaining time is scaled from elapsed time: 30 s elapsed at 0.25 gives 30 × 0.75 / 0.25 = 90
    // s, shown as "1:30 left".
    const auto left = static_cast<long>(std::lround(elapsed * (1.0 - fraction) / fraction));
    std::snprintf(tail, sizeof tail, " %3d%%  %ld:%02ld left", static_cast<int>(fraction * 100.0),
                  left / 60, left % 60);
  } else {
    std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100.0));
  }
  draw(line + tail);
}

void ProgressBar::status(const std::string& text) {
  if (!enabled_) return;
  draw(label_ + " " + text);
}

void ProgressBar::draw(const std::string& line) {
  // Erase the whole line first: the new text may be shorter.
  std::fprintf(stderr, "\r\x1b[2K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::finish() {
  if (!enabled_ || !drawn_) return;
  std::fprintf(stderr, "\r\x1b[2K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace korvex::cli
