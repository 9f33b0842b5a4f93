// Offline render: a recorded vocal over a backing track through the studio
// core's C interface, block by block, as the live studio runs it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "audio_files.hpp"
#include "render_settings.hpp"

namespace korvex::cli {

struct RenderOptions {
  std::string vocal_path;
  std::string beat_path;
  std::string mix_path;
  std::optional<std::string> voice_path;
  std::optional<std::string> beat_out_path;
  std::size_t block_frames = 128;
  RenderSettings settings;
  std::optional<std::string> telemetry_path;
  double telemetry_interval_ms = 0.0;  // 0: every block
  std::optional<std::string> pitch_plot_path;
  Encoding encoding = Encoding::Automatic;
};

// Largest accepted block: one block then completes at most nine packets,
// far below the 32 the publish queue keeps between drains.
inline constexpr std::size_t kMaxBlockFrames = 8192;

// Throws CliError on bad input or a failed write.
void render(const RenderOptions& options);

}  // namespace korvex::cli
