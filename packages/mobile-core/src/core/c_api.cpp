// The C boundary: nothing unwinds past it. A fault that cannot be reported
// as a value (running out of memory included) ends the process.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/engine.hpp"
#include "korvex_mobile.h"
#include "primitives/sample_rate.hpp"

using korvex::MobileStudioEngine;

namespace {

// The handle is the engine pointer itself, cast both ways; create and this helper must stay in
// step.
MobileStudioEngine* from_handle(KorvexMobileEngine* h) { return reinterpret_cast<MobileStudioEngine*>(h); }

// Aborting rather than throwing keeps any exception from crossing into C callers.
[[noreturn]] void fatal() noexcept { std::abort(); }

}  // namespace

// The header's rate and the engine's constant must agree at compile time.
static_assert(KORVEX_MOBILE_SAMPLE_RATE == korvex::kSampleRateHz);

extern "C" {

KorvexMobileEngine* korvex_mobile_create(void) {
  try {
    // Allocation failure aborts, which is why create never returns NULL.
    return reinterpret_cast<KorvexMobileEngine*>(new MobileStudioEngine());
  } catch (...) {
    fatal();
  }
}

void korvex_mobile_destroy(KorvexMobileEngine* engine) {
  try {
    delete from_handle(engine);
  } catch (...) {
    fatal();
  }
}

char* korvex_mobile_invoke_json(KorvexMobileEngine* engine, const uint8_t* json, size_t length) {
  // Checked before any work, so these cases return a null reply instead of an error envelope.
  if (!engine || !json || length == 0) return nullptr;
  try {
    const std::string reply = from_handle(engine)->invoke_json(
        std::string_view(reinterpret_cast<const char*>(json), length));
    // The reply is copied into malloc storage, so the std::free in korvex_mobile_free_string
    // matches it; the +1 carries the terminator.
    char* out = static_cast<char*>(std::malloc(reply.size() + 1));
    if (!out) fatal();
    std::memcpy(out, reply.c_str(), reply.size() + 1);
    return out;
  } catch (...) {
    fatal();
  }
}

void korvex_mobile_free_string(char* reply) { std::free(reply); }

int32_t korvex_mobile_process_realtime(KorvexMobileEngine* engine, const float* mic, float* out_left,
                                       float* out_right, size_t frames) {
  // Only the engine is checked here; the other pointers and the frame count go on to the engine.
  if (!engine) return -1;
  // The real-time path throws nothing; a fault here is not reportable.
  try {
    return from_handle(engine)->process_realtime(mic, out_left, out_right, frames);
  } catch (...) {
    fatal();
  }
}

// KORVEX_VERSION is a string literal from the build, so the pointer is static and never NULL.
const char* korvex_mobile_version(void) { return KORVEX_VERSION; }

int32_t korvex_mobile_reset_audio(KorvexMobileEngine* engine) {
  if (!engine) return KORVEX_MOBILE_ERROR_REFUSED;
  // Only a request is recorded; the next real-time buffer carries out the reset.
  from_handle(engine)->request_audio_reset(false);
  return KORVEX_MOBILE_OK;
}

int32_t korvex_mobile_prepare_audio(KorvexMobileEngine* engine, size_t max_frames) {
  if (!engine || max_frames == 0) return KORVEX_MOBILE_ERROR_REFUSED;
  // Unlike the other entries, a failure here is reported as refused rather than ending the
  // process.
  try {
    from_handle(engine)->prepare_audio(max_frames);
  } catch (...) {
    return KORVEX_MOBILE_ERROR_REFUSED;
  }
  return KORVEX_MOBILE_OK;
}

int32_t korvex_mobile_process_io(KorvexMobileEngine* engine, const float* mic, float* out_left,
                                 float* out_right, size_t frames) {
  // Forwards unchanged, so the alias behaves identically.
  return korvex_mobile_process_realtime(engine, mic, out_left, out_right, frames);
}

int32_t korvex_mobile_pop_publish_packet(KorvexMobileEngine* engine, int32_t role_code, float* dst,
                                         size_t capacity, uint64_t* sequence_out,
                                         uint64_t* revision_out, uint32_t* frames_out) {
  // The out-pointers may be NULL and go through as they are; only the engine and dst are required.
  if (!engine || !dst) return -1;
  try {
    return from_handle(engine)->pop_publish_packet(role_code, dst, capacity, sequence_out,
                                                   revision_out, frames_out);
  } catch (...) {
    fatal();
  }
}

int32_t korvex_mobile_set_offline(KorvexMobileEngine* engine) {
  if (!engine) return KORVEX_MOBILE_ERROR_REFUSED;
  from_handle(engine)->set_offline();
  return KORVEX_MOBILE_OK;
}

int32_t korvex_mobile_set_limit(KorvexMobileEngine* engine, int32_t which, uint64_t value) {
  // The literals -1 and 0 here equal KORVEX_MOBILE_ERROR_REFUSED and KORVEX_MOBILE_OK.
  if (!engine || value == 0) return -1;
  MobileStudioEngine* e = from_handle(engine);
  switch (which) {
    case KORVEX_MOBILE_LIMIT_ENVELOPE_BYTES:
      e->set_max_envelope_bytes(value);
      return 0;
    case KORVEX_MOBILE_LIMIT_TRACK_SECONDS:
      e->set_max_track_seconds(value);
      return 0;
    // An unknown `which` is refused and leaves both limits unchanged.
    default:
      return -1;
  }
}

}  // extern "C"
