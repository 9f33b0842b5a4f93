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

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_MOBILE_H */
