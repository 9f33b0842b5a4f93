/* Korvex DSP engine: standalone C interface.
 *
 * Drives one master processor directly: the host supplies the microphone
 * and the beat, receives the stereo master, and may fetch the processed
 * voice and beat buses. Buffers are separate channels of 32-bit floats at
 * KORVEX_DSP_SAMPLE_RATE; every count is in frames (samples per channel),
 * not in samples of all channels together. One handle must not be used by
 * two threads at once. */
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

/* The one rate everything runs at, in Hz; nothing is resampled. */
#define KORVEX_DSP_SAMPLE_RATE 48000

/* What the int32_t functions return. */
enum {
  KORVEX_DSP_OK = 0,
  /* The handle or a required pointer is NULL; nothing was done. */
  KORVEX_DSP_ERROR_NULL = -1,
  /* The input was refused unread or unused (see each function). */
  KORVEX_DSP_ERROR_REFUSED = -2
};

typedef struct KorvexDsp KorvexDsp;

/* "MAJOR.MINOR.PATCH" of this library, the version its pkg-config file
 * states; static storage, never NULL. */
KORVEX_DSP_API const char* korvex_dsp_version(void);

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

/* One block of `frames` frames: KORVEX_DSP_OK, or KORVEX_DSP_ERROR_NULL
 * (nothing done) when the handle or a buffer is NULL. telemetry may be
 * NULL; it receives the 44-byte layout above whatever the struct grows to
 * (see korvex_dsp_process_block_sized). */
KORVEX_DSP_API int32_t korvex_dsp_process_block(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                                const float* beat_right, float* out_left, float* out_right,
                                                size_t frames, korvex_dsp_telemetry* telemetry);

/* As korvex_dsp_process_block, then copies the processed voice and the beat
 * as mixed into each of the four extra buffers (`frames` each) that is not
 * NULL. */
KORVEX_DSP_API int32_t korvex_dsp_process_block_ex(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                                   const float* beat_right, float* out_left, float* out_right,
                                                   float* vocal_left_out, float* vocal_right_out,
                                                   float* beat_left_out, float* beat_right_out, size_t frames,
                                                   korvex_dsp_telemetry* telemetry);

/* As korvex_dsp_process_block, filling only the first telemetry_size bytes
 * of telemetry: a caller passes sizeof its own korvex_dsp_telemetry, so a
 * program built against an older, shorter struct keeps working when the
 * struct gains fields at its end. */
KORVEX_DSP_API int32_t korvex_dsp_process_block_sized(KorvexDsp* dsp, const float* mic, const float* beat_left,
                                                      const float* beat_right, float* out_left, float* out_right,
                                                      size_t frames, korvex_dsp_telemetry* telemetry,
                                                      size_t telemetry_size);

/* Sizes every block buffer for blocks of up to max_frames frames. Call it
 * before real-time use, not on the audio thread: it allocates. Afterwards
 * no block allocates; a longer one is processed in pieces of max_frames,
 * with the same output. 0 goes back to growing the buffers on demand.
 * KORVEX_DSP_OK, or KORVEX_DSP_ERROR_NULL. */
KORVEX_DSP_API int32_t korvex_dsp_prepare(KorvexDsp* dsp, size_t max_frames);

/* Silences every delay line, reverb and echo tail, filter and follower, and
 * forgets the tracked key and tempo, as a new processor; the parameters
 * stay. Allocates nothing. KORVEX_DSP_OK, or KORVEX_DSP_ERROR_NULL. */
KORVEX_DSP_API int32_t korvex_dsp_reset(KorvexDsp* dsp);

/* Longest text korvex_dsp_update_json reads, in bytes (1 MiB; a whole
 * record is about 3.5 KiB). */
enum { KORVEX_DSP_MAX_JSON_BYTES = 1048576 };

/* Blocks, since creation, in which a NaN or infinity inside the chain was
 * cleared and the block's output silenced; 0 for NULL. Kept out of
 * korvex_dsp_telemetry so that struct's layout stays as it is. */
KORVEX_DSP_API uint64_t korvex_dsp_chain_recoveries(const KorvexDsp* dsp);

/* Replaces the whole parameter record from `length` bytes of JSON (an
 * object, absent fields at their defaults, or an array in declaration
 * order). KORVEX_DSP_OK done, KORVEX_DSP_ERROR_NULL for a NULL pointer,
 * KORVEX_DSP_ERROR_REFUSED when longer than KORVEX_DSP_MAX_JSON_BYTES
 * (refused unread), not UTF-8 or not one acceptable record; on failure the
 * record is unchanged. */
KORVEX_DSP_API int32_t korvex_dsp_update_json(KorvexDsp* dsp, const uint8_t* json, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_DSP_H */
