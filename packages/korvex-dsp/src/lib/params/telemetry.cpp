/*
 * Writes a TelemetrySnapshot as one JSON object: write_json emits the 17 fields with their keys in
 * ascending order, not declaration order, and to_json returns the finished text.
 */
#include "params/telemetry.hpp"

namespace korvex {

// Keys are written in sorted order, so a new field goes at its sorted place, and the default text
// in the tests changes with it.
void TelemetrySnapshot::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("active_beatgate_step").u64(active_beatgate_step);
  w.key("beat_rms_db").f32(beat_rms_db);
  w.key("chain_recoveries").u64(chain_recoveries);
  w.key("comp_reduction_db").f32(comp_reduction_db);
  w.key("corrected_vocal_hz").f32(corrected_vocal_hz);
  w.key("crackle_index_pct").f32(crackle_index_pct);
  w.key("deesser_reduction_db").f32(deesser_reduction_db);
  w.key("detected_bpm").f32(detected_bpm);
  w.key("detected_key_name").string(detected_key_name);
  w.key("detected_vocal_hz").f32(detected_vocal_hz);
  w.key("gate_open").boolean(gate_open);
  w.key("latency_ms").f32(latency_ms);
  w.key("master_peak_db").f32(master_peak_db);
  w.key("reverb_active_gain").f32(reverb_active_gain);
  w.key("signal_purity_db").f32(signal_purity_db);
  w.key("vocal_rms_db").f32(vocal_rms_db);
  w.key("warmth_blend_pct").f32(warmth_blend_pct);
  w.end_object();
}

std::string TelemetrySnapshot::to_json() const {
  json::Writer w(640);
  write_json(w);
  return w.take();
}

}  // namespace korvex
