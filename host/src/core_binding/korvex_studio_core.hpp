// The real studio core behind the bridge's core interface.
#pragma once

#include "studio_core.hpp"

namespace korvex {

// Implements StudioCore with the korvex_mobile C functions, each override a direct call.
// main.cpp's services() creates one through make_shared for every HostServices it builds, as the
// core that the bridge is handed.
class KorvexStudioCore : public StudioCore {
 public:
  KorvexMobileEngine* create() override;
  void destroy(KorvexMobileEngine* engine) override;
  char* invoke_json(KorvexMobileEngine* engine, const uint8_t* json, size_t length) override;
  void free_string(char* reply) override;
  int32_t process_realtime(KorvexMobileEngine* engine, const float* mic, float* out_left,
                           float* out_right, size_t frames) override;
  int32_t pop_publish_packet(KorvexMobileEngine* engine, int32_t role_code, float* dst,
                             size_t capacity_floats, uint64_t* sequence_out,
                             uint64_t* revision_out, uint32_t* frames_out) override;
};

}  // namespace korvex
