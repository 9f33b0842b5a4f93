/*
 * Forwards each StudioCore method, arguments and result unchanged, to the matching korvex_mobile C
 * function, so callers reach the core only through the StudioCore interface. The engine pointer
 * that create returns is the handle that invoke_json, process_realtime and pop_publish_packet
 * take, until destroy is given it. Replies from invoke_json go back through free_string.
 */
#include "korvex_studio_core.hpp"

namespace korvex {

KorvexMobileEngine* KorvexStudioCore::create() { return korvex_mobile_create(); }

void KorvexStudioCore::destroy(KorvexMobileEngine* engine) { korvex_mobile_destroy(engine); }

char* KorvexStudioCore::invoke_json(KorvexMobileEngine* engine, const uint8_t* json, size_t length) {
  return korvex_mobile_invoke_json(engine, json, length);
}

void KorvexStudioCore::free_string(char* reply) { korvex_mobile_free_string(reply); }

int32_t KorvexStudioCore::process_realtime(KorvexMobileEngine* engine, const float* mic,
                                           float* out_left, float* out_right, size_t frames) {
  return korvex_mobile_process_realtime(engine, mic, out_left, out_right, frames);
}

int32_t KorvexStudioCore::pop_publish_packet(KorvexMobileEngine* engine, int32_t role_code,
                                             float* dst, size_t capacity_floats,
                                             uint64_t* sequence_out, uint64_t* revision_out,
                                             uint32_t* frames_out) {
  return korvex_mobile_pop_publish_packet(engine, role_code, dst, capacity_floats, sequence_out,
                                          revision_out, frames_out);
}

}  // namespace korvex
