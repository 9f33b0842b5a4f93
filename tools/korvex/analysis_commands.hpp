// The library's analysis operations as commands: whole-track key and tempo,
// vocal phrases, and key and tempo from a title.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "analysis/track_analysis.hpp"

namespace korvex::cli {

struct AnalyzeOptions {
  std::vector<std::string> files;
  std::optional<std::string> title;  // instead of each file's name
  bool json = false;
  AnalysisMethod method = AnalysisMethod::Standard;
};

// Prints one result per file, with where its key and tempo came from
// ("title", "audio", or "default" for the tempo of a track too short to
// measure) and the method that ran; a file that cannot be read is reported and
// skipped. Returns the exit status (1 when any file failed).
int analyze(const AnalyzeOptions& options);

struct PhrasesOptions {
  std::string file;
  double threshold_db = -40.0;
  double min_duration_sec = 0.5;
};

void phrases(const PhrasesOptions& options);

struct TitleOptions {
  std::string text;
  bool json = false;
};

void title(const TitleOptions& options);

}  // namespace korvex::cli
