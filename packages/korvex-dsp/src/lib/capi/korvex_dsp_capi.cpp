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
#include "primitives/sample_rate.hpp"

// Exposes the master processor to C callers through an opaque handle, which is a heap-allocated
// KorvexMasterProcessor cast to KorvexDsp and made and freed by create and destroy. The three
// block entry points all go through run_block; they differ only in how many telemetry bytes may be
// written and which bus copies are asked for. Parameters arrive as JSON text, which is parsed and
// then validated into a whole DspParams record; that record replaces the current one only when
// both steps succeed. Entry points that run the processor or parse catch every exception and
// abort, while null handles and pointers come back as KORVEX_DSP_ERROR_NULL.
static_assert(sizeof(korvex_dsp_telemetry) == 44);
static_assert(KORVEX_DSP_SAMPLE_RATE == korvex::kSampleRateHz);
// These offsets pin the C struct to 4-byte fields in declared order, so copying a byte prefix of a
// full struct gives a caller with a shorter struct exactly the fields it declares.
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

// The handle and the processor are the same pointer; the handle type only hides the C++ class from
// C.
KorvexMasterProcessor* from_handle(KorvexDsp* h) { return reinterpret_cast<KorvexMasterProcessor*>(h); }

// The layout korvex_dsp_process_block has always filled.
constexpr std::size_t kTelemetryV1Size = 44;

// Checks the six sample pointers, runs one block with denormals flushed for its duration, then
// builds a full telemetry struct and copies only its first telemetry_size bytes. A null telemetry
// pointer skips the copy. The bus copies are not checked here but passed on as given.
int32_t run_block(KorvexDsp* dsp, const float* mic, const float* beat_left, const float* beat_right,
                  float* out_left, float* out_right, size_t frames, korvex_dsp_telemetry* telemetry,
                  std::size_t telemetry_size, const KorvexMasterProcessor::BusCopies& copies) {
  if (!dsp || !mic || !beat_left || !beat_right || !out_left || !out_right) return KORVEX_DSP_ERROR_NULL;
  try {
    const korvex::ScopedFlushDenormals flush_denormals;
    KorvexMasterProcessor& p = *from_handle(dsp);
    const korvex::TelemetrySnapshot t =
        p.process_block({mic, frames}, {beat_left, frames}, {beat_right, frames}, {out_left, frames},
                        {out_right, frames}, copies);
    if (telemetry) {
      korvex_dsp_telemetry full{};
      full.vocal_rms_db = t.vocal_rms_db;
      full.beat_rms_db = t.beat_rms_db;
      full.master_peak_db = t.master_peak_db;
      full.detected_vocal_hz = t.detected_vocal_hz;
      full.corrected_vocal_hz = t.corrected_vocal_hz;
      full.detected_bpm = t.detected_bpm;
      full.reverb_active_gain = t.reverb_active_gain;
      // Key and mode are read from the processor's tracker after the block, not from the snapshot;
      // the tests expect root 11 with a beat shift of 3 to read 2.
      full.key_index = static_cast<uint32_t>(p.tracker.display_key);
      full.key_is_minor = p.tracker.reported_minor ? 1u : 0u;
      full.gate_open = t.gate_open ? 1u : 0u;
      full.latency_ms = t.latency_ms;
      // Only the part the caller's struct has.
      std::memcpy(telemetry, &full, std::min(telemetry_size, sizeof full));
    }
    return KORVEX_DSP_OK;
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" {

// The processor starts with default parameters; a failed allocation aborts instead of returning
// null.
KorvexDsp* korvex_dsp_create(void) {
  try {
    return reinterpret_cast<KorvexDsp*>(new KorvexMasterProcessor(korvex::DspParams{}));
  } catch (...) {
    std::abort();
  }
}

// Deleting a null pointer does nothing, so destroying a null handle is allowed.
void korvex_dsp_destroy(KorvexDsp* dsp) { delete from_handle(dsp); }

const char* korvex_dsp_version(void) { return KORVEX_VERSION; }

int32_t korvex_dsp_process_block(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                 const float* beat_right, float* out_left, float* out_right, size_t frames,
                                 korvex_dsp_telemetry* telemetry) {
  return run_block(dsp, mic, beat_left, beat_right, out_left, out_right, frames, telemetry, kTelemetryV1Size,
                   {});
}

int32_t korvex_dsp_process_block_sized(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                       const float* beat_right, float* out_left, float* out_right, size_t frames,
                                       korvex_dsp_telemetry* telemetry, size_t telemetry_size) {
  // A telemetry_size above the struct's size is clipped in run_block, so the caller's extra bytes
  // are left alone; a size of 0 writes nothing.
  return run_block(dsp, mic, beat_left, beat_right, out_left, out_right, frames, telemetry, telemetry_size, {});
}

int32_t korvex_dsp_process_block_ex(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                    const float* beat_right, float* out_left, float* out_right,
                                    float* vocal_left_out, float* vocal_right_out, float* beat_left_out,
                                    float* beat_right_out, size_t frames, korvex_dsp_telemetry* telemetry) {
  // The copies are in the order vocal left, vocal right, beat left, beat right.
  return run_block(dsp, mic, beat_left, beat_right, out_left, out_right, frames, telemetry, kTelemetryV1Size,
                   {vocal_left_out, vocal_right_out, beat_left_out, beat_right_out});
}

// In the tests, a processor prepared for N frames runs a longer block in N-frame pieces instead of
// growing its bus buffers.
int32_t korvex_dsp_prepare(KorvexDsp* dsp, size_t max_frames) {
  if (!dsp) return KORVEX_DSP_ERROR_NULL;
  try {
    from_handle(dsp)->prepare(max_frames);
    return KORVEX_DSP_OK;
  } catch (...) {
    std::abort();
  }
}

int32_t korvex_dsp_reset(KorvexDsp* dsp) {
  if (!dsp) return KORVEX_DSP_ERROR_NULL;
  from_handle(dsp)->reset();
  return KORVEX_DSP_OK;
}

// A null handle reads as 0, the same as a processor that has never recovered.
uint64_t korvex_dsp_chain_recoveries(const KorvexDsp* dsp) {
  if (!dsp) return 0;
  return reinterpret_cast<const KorvexMasterProcessor*>(dsp)->chain_recoveries;
}

// Fields absent from the JSON take their defaults instead of keeping earlier values, and any
// refusal leaves the current record as it was.
int32_t korvex_dsp_update_json(KorvexDsp* dsp, const uint8_t* json, size_t length) {
  if (!dsp || !json) return KORVEX_DSP_ERROR_NULL;
  // Refused unread: the tree built from the text takes many times its size.
  if (length > KORVEX_DSP_MAX_JSON_BYTES) return KORVEX_DSP_ERROR_REFUSED;
  try {
    // The reader refuses invalid UTF-8 and anything after the one value.
    const std::optional<korvex::json::Value> v =
        korvex::json::parse(std::string_view(reinterpret_cast<const char*>(json), length));
    if (!v) return KORVEX_DSP_ERROR_REFUSED;
    std::optional<korvex::DspParams> rec = korvex::DspParams::from_json(*v, true);
    if (!rec) return KORVEX_DSP_ERROR_REFUSED;
    // Assigned only after both parsing and validation succeed, so a refused update changes
    // nothing.
    from_handle(dsp)->params = std::move(*rec);
    return 0;
  } catch (...) {
    std::abort();
  }
}

}  // extern "C"
