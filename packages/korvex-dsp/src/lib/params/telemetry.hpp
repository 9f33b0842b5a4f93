// The live measurements every processed block returns.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.hpp"

namespace korvex {

struct TelemetrySnapshot {
  float vocal_rms_db = -60.0f;
  float beat_rms_db = -60.0f;
  float master_peak_db = -60.0f;
  float detected_vocal_hz = 0.0f;
  float corrected_vocal_hz = 0.0f;
  // At most "C#m": short enough to stay in the string's inline storage, so
  // the audio thread can rewrite it without allocating.
  std::string detected_key_name = "Dm";
  float detected_bpm = 70.0f;
  float reverb_active_gain = 0.68f;
  float deesser_reduction_db = 0.0f;
  float comp_reduction_db = 0.0f;
  std::uint64_t active_beatgate_step = 0;
  bool gate_open = false;
  float latency_ms = 5.33f;
  float crackle_index_pct = 0.2f;
  float warmth_blend_pct = 95.0f;
  float signal_purity_db = 52.0f;
  // Blocks, over the processor's life, in which a NaN or infinity inside the
  // chain was cleared and the block silenced.
  std::uint64_t chain_recoveries = 0;

  bool operator==(const TelemetrySnapshot&) const = default;

  std::string to_json() const;
  void write_json(json::Writer& w) const;
};

}  // namespace korvex
