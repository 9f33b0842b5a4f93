// The standalone C boundary: nothing unwinds past it; a fault that cannot
// be reported as a status ends the process.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/json.hpp"
#include "korvex_dsp.h"
#include "master/master_processor.hpp"
#include "primitives/denormals.hpp"

static_assert(sizeof(korvex_dsp_telemetry) == 44);
static_assert(offsetof(korvex_dsp_telemetry, vocal_rms_db) == 0);
static_assert(offsetof(korvex_dsp_telemetry, beat_rms_db) == 4);
static_assert(offsetof(korvex_dsp_telemetry, master_peak_db) == 8);
static_assert(offsetof(korvex_dsp_telemetry, detected_vocal_hz) == 12);
static_assert(offsetof(korvex_dsp_telemetry, corrected_vocal_hz) == 16);
static_assert(offsetof(korvex_dsp_telemetry, detected_bpm) == 20);
static_assert(offsetof(korvex_dsp_telemetry, reverb_active_gain) == 24);
static_assert(offsetof(korvex_dsp_telemetry, key_index) == 28);
static_assert(offsetof(korvex_dsp_telemetry, key_is_minor) == 32);
static_assert(offsetof(korvex_dsp_telemetry, gate_open) == 36);
static_assert(offsetof(korvex_dsp_telemetry, latency_ms) == 40);

using korvex::KorvexMasterProcessor;

namespace {

KorvexMasterProcessor* from_handle(KorvexDsp* h) { return reinterpret_cast<KorvexMasterProcessor*>(h); }

}  // namespace

extern "C" {

KorvexDsp* korvex_dsp_create(void) {
  try {
    return reinterpret_cast<KorvexDsp*>(new KorvexMasterProcessor(korvex::DspParams{}));
  } catch (...) {
    std::abort();
  }
}

void korvex_dsp_destroy(KorvexDsp* dsp) { delete from_handle(dsp); }

int32_t korvex_dsp_process_block(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                 const float* beat_right, float* out_left, float* out_right, size_t frames,
                                 korvex_dsp_telemetry* telemetry) {
  if (!dsp || !mic || !beat_left || !beat_right || !out_left || !out_right) return -1;
  try {
    const korvex::ScopedFlushDenormals flush_denormals;
    KorvexMasterProcessor& p = *from_handle(dsp);
    const korvex::TelemetrySnapshot t =
        p.process_block({mic, frames}, {beat_left, frames}, {beat_right, frames}, {out_left, frames},
                        {out_right, frames});
    if (telemetry) {
      telemetry->vocal_rms_db = t.vocal_rms_db;
      telemetry->beat_rms_db = t.beat_rms_db;
      telemetry->master_peak_db = t.master_peak_db;
      telemetry->detected_vocal_hz = t.detected_vocal_hz;
      telemetry->corrected_vocal_hz = t.corrected_vocal_hz;
      telemetry->detected_bpm = t.detected_bpm;
      telemetry->reverb_active_gain = t.reverb_active_gain;
      telemetry->key_index = static_cast<uint32_t>(p.tracker.display_key);
      telemetry->key_is_minor = p.tracker.reported_minor ? 1u : 0u;
      telemetry->gate_open = t.gate_open ? 1u : 0u;
      telemetry->latency_ms = t.latency_ms;
    }
    return 0;
  } catch (...) {
    std::abort();
  }
}

int32_t korvex_dsp_process_block_ex(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                    const float* beat_right, float* out_left, float* out_right,
                                    float* vocal_left_out, float* vocal_right_out, float* beat_left_out,
                                    float* beat_right_out, size_t frames, korvex_dsp_telemetry* telemetry) {
  if (korvex_dsp_process_block(dsp, mic, beat_left, beat_right, out_left, out_right, frames, telemetry) != 0) {
    return -1;
  }
  const KorvexMasterProcessor& p = *from_handle(dsp);
  const std::size_t n = std::min({frames, p.vocal_bus_left.size(), p.vocal_bus_right.size(),
                                  p.beat_bus_left.size(), p.beat_bus_right.size()});
  auto copy = [n](const std::vector<float>& from, float* to) {
    if (to) std::memcpy(to, from.data(), n * sizeof(float));
  };
  copy(p.vocal_bus_left, vocal_left_out);
  copy(p.vocal_bus_right, vocal_right_out);
  copy(p.beat_bus_left, beat_left_out);
  copy(p.beat_bus_right, beat_right_out);
  return 0;
}

uint64_t korvex_dsp_chain_recoveries(const KorvexDsp* dsp) {
  if (!dsp) return 0;
  return reinterpret_cast<const KorvexMasterProcessor*>(dsp)->chain_recoveries;
}

int32_t korvex_dsp_update_json(KorvexDsp* dsp, const uint8_t* json, size_t length) {
  if (!dsp || !json) return -1;
  // Refused unread: the tree built from the text takes many times its size.
  if (length > KORVEX_DSP_MAX_JSON_BYTES) return -2;
  try {
    // The reader refuses invalid UTF-8 and anything after the one value.
    const std::optional<korvex::json::Value> v =
        korvex::json::parse(std::string_view(reinterpret_cast<const char*>(json), length));
    if (!v) return -2;
    std::optional<korvex::DspParams> rec = korvex::DspParams::from_json(*v, true);
    if (!rec) return -2;
    from_handle(dsp)->params = std::move(*rec);
    return 0;
  } catch (...) {
    std::abort();
  }
}

}  // extern "C"
