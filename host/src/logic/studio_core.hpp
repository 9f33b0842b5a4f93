// The studio core's C interface as an object: the bridge calls the core only
// through this, so its logic runs against a fake core in tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvex_mobile.h"

namespace korvex {

class StudioCore {
 public:
  virtual ~StudioCore() = default;

  virtual KorvexMobileEngine* create() = 0;
  virtual void destroy(KorvexMobileEngine* engine) = 0;
  virtual char* invoke_json(KorvexMobileEngine* engine, const uint8_t* json, size_t length) = 0;
  virtual void free_string(char* reply) = 0;
  // Called from the real-time thread.
  virtual int32_t process_realtime(KorvexMobileEngine* engine, const float* mic, float* out_left,
                                   float* out_right, size_t frames) = 0;
  virtual int32_t pop_publish_packet(KorvexMobileEngine* engine, int32_t role_code, float* dst,
                                     size_t capacity_floats, uint64_t* sequence_out,
                                     uint64_t* revision_out, uint32_t* frames_out) = 0;
};

}  // namespace korvex
