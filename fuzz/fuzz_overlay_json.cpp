// DspParams::overlay_json with arbitrary JSON: an accepted overlay yields a
// record that writes with sorted keys, holds no text over the bound and
// reads back identically, and an empty overlay on it changes nothing.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "params/dsp_params.hpp"

namespace {

// The generic lambda uses if constexpr, so only float, F32x4 and F32x6 fields are checked; other
// kinds compile to nothing. ok stays false once any value fails.
bool all_floats_finite(const korvex::DspParams& p) {
  bool ok = true;
  auto check = [&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, float>) {
      ok = ok && std::isfinite(v);
    } else if constexpr (std::is_same_v<T, korvex::F32x4> || std::is_same_v<T, korvex::F32x6>) {
      for (float f : v) ok = ok && std::isfinite(f);
    }
  };
#define KX_CHECK(name, ...) check(p.name);
  KORVEX_DSP_PARAMS(KX_CHECK)
#undef KX_CHECK
  return ok;
}

// Checks the byte size of every std::string field against kMaxTextBytes.
bool texts_within_bound(const korvex::DspParams& p) {
  bool ok = true;
  auto check = [&](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      ok = ok && v.size() <= korvex::DspParams::kMaxTextBytes;
    }
  };
#define KX_CHECK(name, ...) check(p.name);
  KORVEX_DSP_PARAMS(KX_CHECK)
#undef KX_CHECK
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<korvex::json::Value> patch = korvex::json::parse(text);
  // Input that is not JSON is ignored.
  if (!patch) return 0;
  // Built once, with a few non-default values, so overlays act on a record that differs from the
  // defaults.
  static const korvex::DspParams base = [] {
    korvex::DspParams p;
    p.audio_chain_mode = 2;
    p.hardware_input_profile = 1;
    p.bpm = 97.5f;
    p.dj_fx_mode = "05 - Filter Sweep";
    return p;
  }();
  const std::optional<korvex::DspParams> next = base.overlay_json(*patch);
  // A refused overlay is a valid outcome and ends the check.
  if (!next) return 0;
  if (!patch->is_object()) korvex::fuzz::fail("a non-object overlay was accepted", text);
  if (!texts_within_bound(*next)) korvex::fuzz::fail("a text over the bound was accepted", text);
  if (static_cast<std::size_t>(next->autotune_style) >= korvex::kAutotuneStyleNames.size())
    korvex::fuzz::fail("an autotune style outside its names was accepted", text);
  const std::string written = next->to_json();
  const std::optional<korvex::json::Value> reread = korvex::json::parse(written);
  // The written text must be an object holding exactly kFieldCount members.
  if (!reread || !reread->is_object() || reread->object.size() != korvex::DspParams::kFieldCount)
    korvex::fuzz::fail("written record is not an object of every field", written);
  // Strict less-than, so a duplicate key also fails.
  for (std::size_t i = 1; i < reread->object.size(); ++i) {
    if (!(reread->object[i - 1].key < reread->object[i].key)) korvex::fuzz::fail("keys out of order", written);
  }
  // A record with an infinite float writes null there and no longer reads.
  if (!all_floats_finite(*next)) return 0;
  // Reading the written text back must give a record equal to the accepted one.
  const std::optional<korvex::DspParams> back = korvex::DspParams::from_json(*reread);
  if (!back || !(*back == *next)) korvex::fuzz::fail("record does not read back", written);
  const std::optional<korvex::DspParams> same = next->overlay_json(korvex::json::Value::make_object());
  if (!same || !(*same == *next)) korvex::fuzz::fail("empty overlay changed the record", text);
  return 0;
}
