// A picture of the sung pitch and the corrected pitch over time.
#pragma once

#include <string>
#include <vector>

namespace korvex::cli {

struct PitchPoint {
  double time_sec;
  float detected_hz;   // 0 = no pitch
  float corrected_hz;  // 0 = no target
};

struct PitchPlotInfo {
  std::string title;          // what was rendered (the vocal's name)
  std::string key_name;       // "Dm"
  float reference_hz = 440.0f;
  double duration_sec = 0.0;
};

// Throws a usage error unless the path ends in .png or .svg.
void check_plot_extension(const std::string& path);

// PNG or SVG by the extension; throws an input error naming `shown` when it
// cannot write.
void write_pitch_plot(const std::string& path, const std::string& shown,
                      const std::vector<PitchPoint>& points, const PitchPlotInfo& info);

}  // namespace korvex::cli
