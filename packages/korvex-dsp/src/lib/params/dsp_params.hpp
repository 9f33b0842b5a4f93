// The effect parameter record: every user-adjustable setting of the DSP
// engine, its defaults and its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace korvex {

using F32x4 = std::array<float, 4>;
using I32x4 = std::array<std::int32_t, 4>;
using U8x16 = std::array<std::uint8_t, 16>;
using F32x6 = std::array<float, 6>;

// How the lead autotune corrects: "natural" is the gentle corrector that
// leaves part of a wrong note and the singer's drift alone; "exact" moves
// the note's centre onto the key's note and keeps the expression around it;
// "hard" snaps every analysis to the note (the robot effect).
enum class AutotuneStyle : std::uint8_t { Natural, Exact, Hard };

// The JSON texts of the styles, in the enum's order.
inline constexpr std::array<std::string_view, 3> kAutotuneStyleNames = {"natural", "exact",
                                                                       "hard"};

// X(name, type, default) in declaration order; this order is also the
// order of the array form.
#define KORVEX_DSP_PARAMS(X)                                            \
  X(beat_volume, float, 0.78f)                                          \
  X(reverb_volume, float, 0.65f)                                        \
  X(vocal_gain, float, 1.0f)                                            \
  X(air_gain_db, float, 2.0f)                                           \
  X(denoise_enabled, bool, true)                                        \
  X(denoise_strength, float, 0.35f)                                     \
  X(denoise_gate_db, float, -54.0f)                                     \
  X(gate_enabled, bool, true)                                           \
  X(pre_comp_enabled, bool, true)                                       \
  X(pre_comp_ratio, float, 2.2f)                                        \
  X(lowcut_enabled, bool, true)                                         \
  X(lowcut_freq_hz, float, 76.0f)                                       \
  X(eq_enabled, bool, true)                                             \
  X(eq_low_db, float, 0.0f)                                             \
  X(eq_mid_db, float, 0.0f)                                             \
  X(eq_high_db, float, 0.0f)                                            \
  X(comp_enabled, bool, true)                                           \
  X(comp_thresh_db, float, -18.0f)                                      \
  X(comp_ratio, float, 4.0f)                                            \
  X(comp_makeup_db, float, 1.5f)                                        \
  X(deesser_enabled, bool, true)                                        \
  X(deesser_amount, float, 0.42f)                                       \
  X(reverb_enabled, bool, true)                                         \
  X(reverb_room_size, float, 0.66f)                                     \
  X(reverb_low_gain_db, float, -1.5f)                                   \
  X(reverb_mid_gain_db, float, 0.5f)                                    \
  X(reverb_high_gain_db, float, 1.0f)                                   \
  X(reverb_damping, float, 0.28f)                                       \
  X(reverb_predelay_ms, float, 20.0f)                                   \
  X(reverb_bpm_sync, bool, true)                                        \
  X(reverse_reverb_enabled, bool, false)                                \
  X(reverse_reverb_mix, float, 0.35f)                                   \
  X(delay_enabled, bool, false)                                         \
  X(delay_ping_pong, bool, false)                                       \
  X(delay_auto_duck, bool, true)                                        \
  X(delay_auto_sens, float, 0.72f)                                      \
  X(delay_note_div, std::string, "1/8")                                 \
  X(delay_feedback, float, 0.1f)                                        \
  X(delay_hp_hz, float, 240.0f)                                         \
  X(delay_lp_hz, float, 5200.0f)                                        \
  X(delay_mix, float, 0.0f)                                             \
  X(doubler_mix, float, 0.0f)                                           \
  X(mod_routing_order, std::uint8_t, 0)                                 \
  X(mod_feedback_pct, float, 15.0f)                                     \
  X(mod_delay_ms, float, 14.0f)                                         \
  X(autotune_enabled, bool, true)                                       \
  X(retune_speed, float, 0.52f)                                         \
  X(humanize_pct, float, 0.2f)                                          \
  X(flex_tune_pct, float, 0.38f)                                        \
  X(formant_shift_st, float, 0.0f)                                      \
  X(ngan_giong_vibrato, bool, false)                                    \
  X(vibrato_depth_cents, float, 18.0f)                                  \
  X(vibrato_rate_hz, float, 4.3f)                                       \
  X(chong_be_harmony, bool, false)                                      \
  X(harmony_gains, F32x4, F32x4{0.4f, 0.32f, 0.26f, 0.18f})             \
  X(harmony_semitones, I32x4, I32x4{4, 7, -5, 12})                      \
  X(vocal_chain_active, bool, true)                                     \
  X(pitch_432hz_mode, bool, false)                                      \
  X(dan_ca_mode, bool, false)                                           \
  X(pk_mode_ducking, bool, false)                                       \
  X(ducker_enabled, bool, false)                                        \
  X(duck_amount_db, float, 1.2f)                                        \
  X(imager_enabled, bool, true)                                         \
  X(stereo_width_pct, float, 102.0f)                                    \
  X(send_key_to_autotune, bool, true)                                   \
  X(auto_mute_reverb_on_pause, bool, false)                             \
  X(vocal_remover_karaoke, bool, false)                                 \
  X(vocal_cancel_pct, float, 0.0f)                                      \
  X(beat_semitone_shift, std::int32_t, 0)                               \
  X(beat_fine_cents, float, 0.0f)                                       \
  X(autopitch_mix, float, 1.0f)                                         \
  X(root_key, std::uint64_t, 2)                                         \
  X(scale_is_minor, bool, true)                                         \
  X(scale_chromatic, bool, false)                                       \
  X(bpm, float, 70.0f)                                                  \
  X(dj_fx_stop, bool, false)                                            \
  X(dj_fx_vocal, bool, false)                                           \
  X(dj_fx_mode, std::string, "08 - Up-Down Delay")                      \
  X(autodj_filter_cutoff_hz, float, 16000.0f)                           \
  X(autodj_tapestop_speed, float, 0.5f)                                 \
  X(beat_gate_enabled, bool, false)                                     \
  X(beat_gate_mix, float, 1.0f)                                         \
  X(beat_gate_steps, U8x16, U8x16{1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1}) \
  X(master_limiter_ceiling_db, float, -0.5f)                            \
  X(send_to_phone_mono, bool, false)                                    \
  X(audio_chain_mode, std::uint8_t, 1)                                  \
  X(tc_ns1_amount, float, 0.22f)                                        \
  X(tc_deesser_pre_db, float, -28.0f)                                   \
  X(tc_q8_515hz_db, float, -1.5f)                                       \
  X(tc_mannym_enabled, bool, true)                                      \
  X(tc_cla3a_peak_red, float, 5.1f)                                     \
  X(tc_rvox_comp_db, float, -8.0f)                                      \
  X(tc_rbass_enabled, bool, true)                                       \
  X(tc_rbass_freq_hz, float, 88.0f)                                     \
  X(tc_rbass_intensity, float, 0.26f)                                   \
  X(tc_pultronic_enabled, bool, true)                                   \
  X(tc_pultronic_drive, float, 0.24f)                                   \
  X(tc_remix_flanger, bool, false)                                      \
  X(tc_lofi_radio, bool, false)                                         \
  X(tc_mute_all_sends, bool, false)                                     \
  X(tc_vang_dai_level, float, 0.58f)                                    \
  X(tc_vang_ngan_level, float, 0.5f)                                    \
  X(tc_delay_level, float, 0.0f)                                        \
  X(tc_vitamin_enabled, bool, true)                                     \
  X(tc_vitamin_punch, float, 0.45f)                                     \
  X(tc_l2_thresh_db, float, -4.2f)                                      \
  X(tc_voice_profile, std::uint8_t, 0)                                  \
  X(tc_formant_scale, float, 0.94f)                                     \
  X(mic_calibration_active, bool, true)                                 \
  X(mic_input_trim_db, float, 0.0f)                                     \
  X(mic_corr_eq_db, F32x6, F32x6{0, 0, 0, 0, 0, 0})                     \
  X(air_compensator_enabled, bool, true)                                \
  X(air_sensitivity, float, 0.65f)                                      \
  X(air_max_comp_db, float, 4.5f)                                       \
  X(hardware_input_profile, std::uint8_t, 0)                            \
  X(autotune_style, AutotuneStyle, AutotuneStyle::Natural)

struct DspParams {
#define KORVEX_DECLARE_FIELD(name, type, ...) type name = __VA_ARGS__;
  KORVEX_DSP_PARAMS(KORVEX_DECLARE_FIELD)
#undef KORVEX_DECLARE_FIELD

  static constexpr std::size_t kFieldCount = 116;

  // Longest text a text field takes, in UTF-8 bytes; a longer one is refused
  // like any other bad value. The texts are note divisions ("1/4T") and
  // effect names ("08 - Up-Down Delay"), under 20 bytes; the longest name
  // the page sends anywhere is a preset name of 42 bytes. The bound keeps a
  // stray text from riding along in every later reply and record copy; the
  // style names are checked against it too before they are looked up.
  static constexpr std::size_t kMaxTextBytes = 256;

  bool operator==(const DspParams&) const = default;

  // All 116 fields as one compact object, keys ascending.
  std::string to_json() const;
  void write_json(json::Writer& w) const;

  // A whole record from an object (absent fields take their defaults) or,
  // with allow_array, from the array form in declaration order. Fails as a
  // whole: a refused value or a field key given twice gives nullopt.
  static std::optional<DspParams> from_json(const json::Value& v, bool allow_array = false);

  // The patch's members laid over this record and read back as a whole
  // record. nullopt when the patch is not an object or any member naming a
  // field is refused (including a field named twice); the caller then keeps
  // its record unchanged.
  std::optional<DspParams> overlay_json(const json::Value& patch) const;
  // Why overlay_json refuses `patch`: one "field: reason" per refused
  // member, in the patch's order; empty when it would be accepted.
  std::vector<std::string> overlay_refusals(const json::Value& patch) const;
};

}  // namespace korvex
