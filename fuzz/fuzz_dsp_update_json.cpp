// korvex_dsp_update_json with arbitrary bytes: only 0 or -2; a failed update
// leaves the record as it was; an accepted text is one JSON value to an
// independent parser too; a block processed with an accepted record stays
// finite and within the limiter's ceiling.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "korvex_dsp.h"
#include "master/master_processor.hpp"
#include "params/dsp_params.hpp"

namespace {

const korvex::DspParams& record_of(KorvexDsp* h) {
  return reinterpret_cast<korvex::KorvexMasterProcessor*>(h)->params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KorvexDsp* h = korvex_dsp_create();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!korvex::fuzz::parsers_agree(text)) korvex::fuzz::fail("JSON readers disagree", text);
  const korvex::DspParams before = record_of(h);
  const std::int32_t r = korvex_dsp_update_json(h, data, size);
  if (r != 0 && r != -2) korvex::fuzz::fail("unexpected status", text);
  if (r == -2) {
    if (!(record_of(h) == before)) korvex::fuzz::fail("failed update changed the record", text);
    return 0;
  }
  // A fresh processor with the accepted record: one short block.
  KorvexDsp* p = korvex_dsp_create();
  korvex_dsp_update_json(p, data, size);
  float mic[256], bl[256], br[256], ol[256], orr[256];
  for (int i = 0; i < 256; ++i) {
    mic[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    bl[i] = 0.8f * std::sin(0.011f * static_cast<float>(i));
    br[i] = -bl[i];
  }
  korvex_dsp_telemetry t;
  if (korvex_dsp_process_block(p, mic, bl, br, ol, orr, 256, &t) != 0) korvex::fuzz::fail("block refused", text);
  const float db = std::max(std::min(record_of(p).master_limiter_ceiling_db, -0.3f), -6.0f);
  const float c = std::pow(10.0f, db / 20.0f) * 1.0001f;
  for (int i = 0; i < 256; ++i) {
    if (!korvex::fuzz::sample_ok(ol[i], c) || !korvex::fuzz::sample_ok(orr[i], c))
      korvex::fuzz::fail("master sample beyond the ceiling", text);
  }
  korvex_dsp_destroy(p);
  return 0;
}
