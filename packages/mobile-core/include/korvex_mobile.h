/* Korvex studio core: C interface.
 *
 * One engine per studio page. Commands are JSON envelopes
 * {"operation": name, "args": value} answered with one JSON object; the
 * real-time entry processes one hardware buffer; publish packets are
 * drained from a timer. Replies belong to the caller and go back through
 * korvex_mobile_free_string. No call unwinds into the caller. */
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

typedef struct KorvexMobileEngine KorvexMobileEngine;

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

/* Real-time thread, once per hardware buffer: `frames` microphone samples
 * in, the in-ear mix out (processed voice at monitor level over the
 * processed beat, within +-0.99). 0 when done (also for 0 frames, which
 * touches nothing), -1 when a pointer is NULL. Never waits for a command. */
KORVEX_MOBILE_API int32_t korvex_mobile_process_realtime(KorvexMobileEngine* engine, const float* mic,
                                                         float* out_left, float* out_right,
                                                         size_t frames);
/* Another name for korvex_mobile_process_realtime. */
KORVEX_MOBILE_API int32_t korvex_mobile_process_io(KorvexMobileEngine* engine, const float* mic,
                                                   float* out_left, float* out_right, size_t frames);

/* Removes the oldest publish packet of one endpoint (role_code 0: primary,
 * otherwise backing) and copies up to `capacity` of its 1920 interleaved
 * stereo floats (960 frames, 48 kHz). The out-pointers may be NULL; they
 * receive the packet's sequence number, the current parameter revision and
 * the number of frames copied. 1 copied, 0 none waiting, -1 refused. */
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
 * value it started with). 0 when set, -1 when the engine is NULL, `which`
 * is unknown or `value` is 0. */
KORVEX_MOBILE_API int32_t korvex_mobile_set_limit(KorvexMobileEngine* engine, int32_t which,
                                                  uint64_t value);

/* For offline renders, before the first block: the studio key shift of the
 * beat renders on the thread that calls korvex_mobile_process_realtime
 * instead of a worker of its own, so it is always ready and a render comes
 * out the same every time. 0, or -1 when the engine is NULL. */
KORVEX_MOBILE_API int32_t korvex_mobile_set_offline(KorvexMobileEngine* engine);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_MOBILE_H */
