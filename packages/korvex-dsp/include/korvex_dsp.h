/* Korvex DSP engine: standalone C interface.
 *
 * Drives one master processor directly: the host supplies the microphone
 * and the beat, receives the stereo master, and may fetch the processed
 * voice and beat buses. Buffers are separate channels of 32-bit floats.
 * One handle must not be used by two threads at once. */
#ifndef KORVEX_DSP_H
#define KORVEX_DSP_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define KORVEX_DSP_API __attribute__((visibility("default")))
#else
#define KORVEX_DSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KorvexDsp KorvexDsp;

/* 44 bytes, every field 4 bytes, little-endian on the targets. */
typedef struct korvex_dsp_telemetry {
  float vocal_rms_db;
  float beat_rms_db;
  float master_peak_db;
  float detected_vocal_hz;
  float corrected_vocal_hz;
  float detected_bpm;
  float reverb_active_gain;
  uint32_t key_index;    /* pitch class of the reported key, 0 = C .. 11 = B */
  uint32_t key_is_minor; /* 1 minor, 0 major */
  uint32_t gate_open;    /* 1 when voice is present */
  float latency_ms;
} korvex_dsp_telemetry;

/* A processor with the default parameters; never NULL. */
KORVEX_DSP_API KorvexDsp* korvex_dsp_create(void);
/* NULL is ignored. */
KORVEX_DSP_API void korvex_dsp_destroy(KorvexDsp* dsp);

/* One block: 0, or -1 (nothing done) when the handle or a buffer is NULL.
 * telemetry may be NULL. */
KORVEX_DSP_API int32_t korvex_dsp_process_block(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                                const float* beat_right, float* out_left, float* out_right,
                                                size_t frames, korvex_dsp_telemetry* telemetry);

/* As korvex_dsp_process_block, then copies the processed voice and the beat
 * as mixed into each of the four extra buffers that is not NULL. */
KORVEX_DSP_API int32_t korvex_dsp_process_block_ex(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                                   const float* beat_right, float* out_left, float* out_right,
                                                   float* vocal_left_out, float* vocal_right_out,
                                                   float* beat_left_out, float* beat_right_out, size_t frames,
                                                   korvex_dsp_telemetry* telemetry);

/* Longest text korvex_dsp_update_json reads, in bytes (1 MiB; a whole
 * record is about 3.5 KiB). */
enum { KORVEX_DSP_MAX_JSON_BYTES = 1048576 };

/* Blocks, since creation, in which a NaN or infinity inside the chain was
 * cleared and the block's output silenced; 0 for NULL. Kept out of
 * korvex_dsp_telemetry so that struct's layout stays as it is. */
KORVEX_DSP_API uint64_t korvex_dsp_chain_recoveries(const KorvexDsp* dsp);

/* Replaces the whole parameter record from `length` bytes of JSON (an
 * object, absent fields at their defaults, or an array in declaration
 * order). 0 done, -1 NULL pointer, -2 longer than
 * KORVEX_DSP_MAX_JSON_BYTES (refused unread), not UTF-8 or not one
 * acceptable record; on failure the record is unchanged. */
KORVEX_DSP_API int32_t korvex_dsp_update_json(KorvexDsp* dsp, const uint8_t* json, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_DSP_H */
