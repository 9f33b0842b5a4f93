/* Korvex studio core: C interface.
 *
 * One engine per studio page. Commands are JSON envelopes
 * {"operation": name, "args": value} answered with one JSON object; the
 * real-time entry processes one hardware buffer; publish packets are
 * drained from a timer. Replies belong to the caller and go back through
 * korvex_mobile_free_string. No call unwinds into the caller. Audio is
 * 32-bit float at KORVEX_MOBILE_SAMPLE_RATE, and every count of audio is
 * in frames (samples per channel), not in samples of all channels. */
#ifndef KORVEX_MOBILE_H
#define KORVEX_MOBILE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define KORVEX_MOBILE_API __attribute__((visibility("default")))
#else
#define KORVEX_MOBILE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one rate everything runs at, in Hz; nothing is resampled. */
#define KORVEX_MOBILE_SAMPLE_RATE 48000

/* What the int32_t functions return. */
enum {
  KORVEX_MOBILE_OK = 0,
  /* A NULL engine or pointer, or an argument out of range; nothing done. */
  KORVEX_MOBILE_ERROR_REFUSED = -1,
  /* korvex_mobile_pop_publish_packet: a packet was copied / none waits. */
  KORVEX_MOBILE_PACKET_COPIED = 1,
  KORVEX_MOBILE_NO_PACKET = 0
};

typedef struct KorvexMobileEngine KorvexMobileEngine;

/* "MAJOR.MINOR.PATCH" of this library, the version its pkg-config file
 * states; static storage, never NULL. */
KORVEX_MOBILE_API const char* korvex_mobile_version(void);

/* Builds an engine; never returns NULL (out of memory ends the process). */
KORVEX_MOBILE_API KorvexMobileEngine* korvex_mobile_create(void);

/* Destroys the engine and everything it owns. NULL is ignored. */
KORVEX_MOBILE_API void korvex_mobile_destroy(KorvexMobileEngine* engine);

/* Runs one command envelope of `length` UTF-8 bytes (no terminator needed)
 * and returns its NUL-terminated JSON reply, or NULL when the engine or the
 * bytes are NULL or length is 0. */
KORVEX_MOBILE_API char* korvex_mobile_invoke_json(KorvexMobileEngine* engine, const uint8_t* json,
                                                  size_t length);

/* Frees a reply of korvex_mobile_invoke_json. NULL is ignored. */
KORVEX_MOBILE_API void korvex_mobile_free_string(char* reply);

/* Real-time thread, once per hardware buffer: `frames` microphone frames
 * (mono) in, the in-ear mix out as two channels of `frames` each
 * (processed voice at monitor level over the processed beat, within
 * +-0.99). KORVEX_MOBILE_OK when done (also for 0 frames, which touches
 * nothing), KORVEX_MOBILE_ERROR_REFUSED when a pointer is NULL. Never
 * waits for a command. */
KORVEX_MOBILE_API int32_t korvex_mobile_process_realtime(KorvexMobileEngine* engine, const float* mic,
                                                         float* out_left, float* out_right,
                                                         size_t frames);
/* An alias: the same function as korvex_mobile_process_realtime under an
 * older name, kept for hosts that call it; it does nothing more or less. */
KORVEX_MOBILE_API int32_t korvex_mobile_process_io(KorvexMobileEngine* engine, const float* mic,
                                                   float* out_left, float* out_right, size_t frames);

/* Removes the oldest publish packet of one endpoint (role_code 0: primary,
 * otherwise backing) and copies up to `capacity` of its 1920 interleaved
 * stereo floats (960 frames, 48 kHz). The out-pointers may be NULL; they
 * receive the packet's sequence number, the current parameter revision and
 * the number of frames copied. KORVEX_MOBILE_PACKET_COPIED,
 * KORVEX_MOBILE_NO_PACKET when none waits, KORVEX_MOBILE_ERROR_REFUSED. */
KORVEX_MOBILE_API int32_t korvex_mobile_pop_publish_packet(KorvexMobileEngine* engine,
                                                           int32_t role_code, float* dst,
                                                           size_t capacity, uint64_t* sequence_out,
                                                           uint64_t* revision_out,
                                                           uint32_t* frames_out);

/* Limits the engine enforces on what it is given. */
enum {
  /* Largest command envelope korvex_mobile_invoke_json reads, in bytes;
   * a longer one gets the envelope error reply unread. Default 1048576. */
  KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES = 1,
  /* Longest beat "player.load" accepts, in seconds of audio; a longer file
   * is refused and the current track kept. Default 1800 (30 minutes). */
  KORVEX_MOBILE_LIMIT_TRACK_SECONDS = 2
};

/* Sets one limit (any thread; a load or command already running keeps the
 * value it started with). KORVEX_MOBILE_OK when set,
 * KORVEX_MOBILE_ERROR_REFUSED when the engine is NULL, `which` is unknown
 * or `value` is 0. */
KORVEX_MOBILE_API int32_t korvex_mobile_set_limit(KorvexMobileEngine* engine, int32_t which,
                                                  uint64_t value);

/* Any thread: at its next buffer the real-time entry silences every delay
 * line, reverb and echo tail, filter and follower and forgets the tracked
 * key and tempo, as in a new engine; parameters, routing and the beat stay.
 * Never waits. KORVEX_MOBILE_OK, or KORVEX_MOBILE_ERROR_REFUSED for NULL.
 * (A seek or a new beat clears the beat's side by itself.) */
KORVEX_MOBILE_API int32_t korvex_mobile_reset_audio(KorvexMobileEngine* engine);

/* The longest buffer the host will pass to the real-time entry. The engine
 * starts sized for 4096 frames; a longer buffer is run in pieces of the
 * declared size, exactly as if the host had sent them, so the real-time
 * entry never allocates. Allocates: call it before the first buffer or
 * while none runs, never on the audio thread. KORVEX_MOBILE_OK, or
 * KORVEX_MOBILE_ERROR_REFUSED for NULL or 0 frames. */
KORVEX_MOBILE_API int32_t korvex_mobile_prepare_audio(KorvexMobileEngine* engine, size_t max_frames);

/* For offline renders, before the first block: the studio key shift of the
 * beat renders on the thread that calls korvex_mobile_process_realtime
 * instead of a worker of its own, so it is always ready and a render comes
 * out the same every time. KORVEX_MOBILE_OK, or KORVEX_MOBILE_ERROR_REFUSED for NULL. */
KORVEX_MOBILE_API int32_t korvex_mobile_set_offline(KorvexMobileEngine* engine);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_MOBILE_H */
