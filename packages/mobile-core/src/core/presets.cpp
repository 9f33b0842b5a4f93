/*
 * Applies named presets and reverb modes to a DspParams record by testing the name against an
 * ordered chain of rules; the first rule with a matching fragment wins. Each rule assigns fixed
 * values to a set of fields and leaves all other fields as they were. An unrecognised name still
 * gets the catch-all rule's fields.
 */
#include "core/presets.hpp"

#include <initializer_list>

namespace korvex {
namespace {

// Plain byte-wise substring search, so matching is case sensitive: "pk" does not match "PK".
bool contains_any(std::string_view name, std::initializer_list<std::string_view> fragments) {
  for (std::string_view f : fragments) {
    if (name.find(f) != std::string_view::npos) return true;
  }
  return false;
}

// A mode outside 1..3, such as 0 or 7, becomes 2.
void normalise_chain_mode(DspParams& p) {
  if (p.audio_chain_mode < 1 || p.audio_chain_mode > 3) p.audio_chain_mode = 2;
}

void studio_reverb(DspParams& p) {
  p.reverb_enabled = true;
  p.reverb_volume = 0.65f;
  p.tc_vang_dai_level = 0.58f;
  p.tc_vang_ngan_level = 0.5f;
  p.tc_mute_all_sends = false;
}

void reverb_levels(DspParams& p, float volume, float dai, float ngan) {
  p.reverb_enabled = true;
  p.tc_mute_all_sends = false;
  p.reverb_volume = volume;
  p.tc_vang_dai_level = dai;
  p.tc_vang_ngan_level = ngan;
}

}  // namespace

bool apply_preset(DspParams& p, std::string_view name) {
  // Order settles overlaps: "8-Studio Legacy PK" stops here before the PK rule, and "MK2 Bolero"
  // stops at the MK2 rule.
  if (contains_any(name, {"Phòng thu cổ", "Phòng Thu Cổ", "8-Studio Legacy"})) {
    p.audio_chain_mode = 1;
    p.pk_mode_ducking = false;
    studio_reverb(p);
  } else if (contains_any(name, {"Sân khấu 3D", "Sân Khấu 3D", "6-Stage 3D"})) {
    p.audio_chain_mode = 2;
    p.pk_mode_ducking = false;
    p.reverb_enabled = true;
    p.reverb_volume = 0.68f;
    p.reverb_room_size = 0.68f;
    p.reverb_predelay_ms = 22.0f;
    p.air_gain_db = 2.6f;
    p.tc_vang_dai_level = 0.62f;
    p.tc_vang_ngan_level = 0.5f;
    p.tc_mute_all_sends = false;
    p.stereo_width_pct = 116.0f;
  } else if (contains_any(name, {"MK2", "7-Studio MK2"})) {
    p.audio_chain_mode = 3;
    p.pk_mode_ducking = false;
    studio_reverb(p);
  } else if (contains_any(name, {"PK", "Nói"})) {
    // This rule only raises the mode and does not normalise it: 0 or 1 becomes 2, while 3 and an
    // out-of-range 9 are kept.
    if (p.audio_chain_mode < 2) p.audio_chain_mode = 2;
    p.pk_mode_ducking = true;
    p.ducker_enabled = true;
    p.autotune_enabled = false;
    p.reverb_enabled = false;
    p.delay_enabled = false;
    p.reverb_volume = 0.0f;
    p.tc_vang_dai_level = 0.0f;
    p.tc_vang_ngan_level = 0.0f;
    p.tc_delay_level = 0.0f;
    p.tc_mute_all_sends = true;
    p.duck_amount_db = 12.0f;
  } else if (contains_any(name, {"Bolero", "Trữ Tình"})) {
    normalise_chain_mode(p);
    p.dan_ca_mode = true;
    p.pk_mode_ducking = false;
    p.reverb_enabled = true;
    p.reverb_volume = 0.68f;
    p.tc_vang_dai_level = 0.62f;
    p.tc_vang_ngan_level = 0.52f;
    p.tc_mute_all_sends = false;
  } else {
    // Unmatched names still get these fields; only the exact name "Studio" reports true.
    normalise_chain_mode(p);
    p.dan_ca_mode = false;
    p.pk_mode_ducking = false;
    studio_reverb(p);
    return name == "Studio";
  }
  return true;
}

bool apply_reverb_mode(DspParams& p, std::string_view mode) {
  normalise_chain_mode(p);
  // "off" and "dry" must match exactly, so "Off" and "offline" fall to the catch-all. This is the
  // only rule that clears delay_enabled.
  if (mode.starts_with("1-Tắt Vang") || mode == "off" || mode == "dry") {
    p.reverb_enabled = false;
    p.delay_enabled = false;
    p.reverb_volume = 0.0f;
    p.tc_mute_all_sends = true;
    p.tc_vang_dai_level = 0.0f;
    p.tc_vang_ngan_level = 0.0f;
  } else if (mode.starts_with("6-Stage 3D") || contains_any(mode, {"Sân khấu 3D", "Sân Khấu 3D"})) {
    p.audio_chain_mode = 2;
    reverb_levels(p, 0.68f, 0.62f, 0.5f);
  } else if (contains_any(mode, {"MK2"})) {
    p.audio_chain_mode = 3;
    reverb_levels(p, 0.65f, 0.58f, 0.5f);
  } else if (mode.starts_with("4-Smooth Reverb") || mode.starts_with("8-Studio Legacy")) {
    // These modes are assigned after the normalising at the top, so they override it; the
    // deep-reverb and catch-all rules keep the normalised mode.
    p.audio_chain_mode = 1;
    reverb_levels(p, 0.65f, 0.58f, 0.5f);
  } else if (mode.starts_with("5-Deep Reverb")) {
    reverb_levels(p, 0.7f, 0.64f, 0.52f);
  } else {
    reverb_levels(p, 0.6f, 0.52f, 0.48f);
    return mode == "Room";
  }
  return true;
}

std::string unknown_name_warning(std::string_view what, std::string_view name,
                                 std::span<const std::string_view> known) {
  // An empty known list leaves the text ending in "known: ".
  std::string out = "Unknown ";
  out.append(what).append(" \"").append(name).append("\"; known: ");
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (k) out.append(", ");
    out.append(known[k]);
  }
  return out;
}

}  // namespace korvex
