/*
 * Designs the voice's tone EQ once per block and runs it sample by sample. prepare_block maps the
 * voicing, the singer's analysis and the user's EQ controls to static band designs. It also works
 * out the air compensation and the ToneDesign another stage applies. process runs the voicing's
 * static bands, follows three band-pass detectors and, on update samples, calls update_dynamics.
 * That call glides a warmth offset and two cut amounts and redesigns the dynamic bands through
 * design_dynamic_bands. The glided values persist across blocks, so each prepare_block builds on
 * them.
 */
#include "voicechain/voice_tone.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

// Clamps x to [lo, hi].
float min_max(float x, float lo, float hi) { return std::min(std::max(x, lo), hi); }

// Voicing 3 widens a band as it cuts deeper, so a deep cut sounds broad and
// gentle instead of a notch.
float deep_cut_q(float cut_db, float num, float den, float q_max) {
  // d is the cut's depth in dB, 0 for a boost. With num 3.0464, den 2.38: d = 0 gives 1.28,
  // clamped to q_max 1.05, and d = 6 gives (3.9 + 3.0464)/8.38 ≈ 0.83. Q falls toward 0.65 as d
  // grows.
  const float d = std::max(-cut_db, 0.0f);
  return clampf((0.65f * d + num) / (d + den), 0.65f, q_max);
}

}  // namespace

VoiceTone::VoiceTone()
    : warmth_eq(peaking_band(215.0f, 0.7f, 0.95f)),
      box_eq(peaking_band(480.0f, 1.15f, -2.2f)),
      nasal_eq(peaking_band(1450.0f, 0.8f, -0.65f)),
      clean_eq{peaking_band(335.0f, 1.45f, -1.25f), peaking_band(685.0f, 1.2f, -2.85f),
               peaking_band(1620.0f, 1.35f, -1.75f), peaking_band(2550.0f, 1.15f, -2.75f),
               peaking_band(550.0f, 1.25f, -1.65f)},
      body_eq{peaking_band(195.0f, 0.7f, 0.65f), peaking_band(465.0f, 1.35f, -1.25f),
              peaking_band(3600.0f, 0.75f, 0.35f)},
      detect_low(Biquad::bandpass(220.0f, 0.65f)),
      detect_mid(Biquad::bandpass(1450.0f, 0.65f)),
      detect_high(Biquad::bandpass(2650.0f, 0.65f)),
      presence_dyn(peaking_band(1450.0f, 0.7f, 0.0f)),
      harsh_dyn(peaking_band(2650.0f, 0.65f, 0.0f)) {}

void VoiceTone::prepare_block(const DspParams& p, const VoiceAnalysis& va, float input_env,
                              float voice_presence, float sizzle_env) {
  voicing_ = voicing_of(p.audio_chain_mode);
  mannym_ = p.tc_mannym_enabled;
  // Kept for update_dynamics, which runs between blocks' prepare calls.
  high_voice_ = va.high_voice;

  const float hv = va.high_voice;
  const float lv = va.low_voice;
  const float V = va.vibrato_tilt;
  const float fsm = va.formant_floor;
  const float b = va.brightness;
  const bool pk = p.pk_mode_ducking;

  // Tone targets (dB).
  const float Ft = clampf(V - 0.45f * p.formant_shift_st, -6.0f, 6.0f);
  // With hv = 0.44: Gb = 0.198 − 2.25 = −2.052, inside its clamp.
  const float Gb = clampf(0.45f * hv - 2.25f, -2.5f, -1.2f);
  const float Fw = clampf(210.0f * fsm + 40.0f * hv, 185.0f, 260.0f);
  const float Lt = 0.45f * p.eq_low_db;
  const float Gw = clampf(0.65f * hv + 0.95f - 0.25f * lv + Lt + Ft, -1.5f, 2.4f);
  const float G5 = clampf(0.35f * hv + 0.85f * p.tc_q8_515hz_db - 0.4f, -2.4f, 0.5f);
  const float G3 = clampf(0.3f * hv - 1.25f - 0.35f * lv, -1.75f, -0.6f);
  // With hv = 0.44 and the other inputs 0: Gn = −0.65 − 0.374 = −1.024.
  const float Gn = clampf(-0.65f - 0.85f * hv + 0.45f * p.eq_mid_db - 0.25f * V, -2.2f, 0.8f);
  const float Pb = clampf(0.55f - 0.1f * b - 0.25f * lv, 0.1f, 0.85f);
  const float Sh = clampf(0.15f * b + 0.25f - 0.55f * hv, -0.5f, 0.65f);
  const float Gy = 0.35f * hv + Pb;
  // Adds the body lift only with mannym on; only voicing 3 reads Gm.
  const float Gm = Gw + (mannym_ ? Gy + 0.5f : 0.0f);

  // Air compensator: pull the shelf down while the top end sizzles, lift it
  // a little for a present but quiet voice.
  air_comp_db_ = 0.0f;
  if (p.air_compensator_enabled) {
    const float z = clampf(p.air_sensitivity, 0.1f, 1.0f);
    // At sensitivity 0.65: u = (1.2 − 0.325)·0.068 = 0.0595.
    const float u = std::max((1.2f - 0.5f * z) * 0.068f, 0.042f);
    const float E = input_env;
    if (sizzle_env > u) {
      // The cut grows from 0 at u to the full max at 3.5·u; e.g. sizzle 1.5·u gives 0.5/2.5 = 0.2,
      // which times a 2 dB max is −0.4 dB.
      air_comp_db_ = -std::min(std::max((sizzle_env - u) / (2.5f * u), 0.0f), 1.0f) *
                     clampf(p.air_max_comp_db, 0.5f, 2.0f);
    } else if (voice_presence > 0.65f && E > 0.012f) {
      // At sensitivity 0.65 the lift is at most 0.43 dB, reached for E ≤ 0.04; it falls to 0 at E
      // = 0.16.
      air_comp_db_ =
          clampf((0.2f * z + 0.3f) * (std::min(std::max(0.16f - E, 0.0f), 0.12f) / 0.12f), 0.0f,
                 0.5f);
    }
  }
  const float A = air_comp_db_;

  // W is the offset glided by earlier updates, so the block's new base keeps the warmth already
  // reached.
  const float W = warmth_offset;
  switch (voicing_) {
    case Voicing::kDefault:
    case Voicing::kThree: {
      float Ga = clampf(A + 0.3f * p.air_gain_db + 1.1f + 0.25f * p.eq_high_db, -3.0f, 2.8f);
      // Added after the clamp, so voicing 3's shelf can reach 2.8 + 0.546 dB.
      if (voicing_ == Voicing::kThree) Ga += 0.546f;
      design_.air_shelf_db = Ga;
      design_.air_lowpass_hz = 10800.0f;
      break;
    }
    case Voicing::kTwo:
      design_.air_shelf_db =
          pk ? clampf(A + 0.2f * p.air_gain_db + 1.85f + 0.2f * p.eq_high_db, -1.5f, 2.8f)
             : clampf(A + 0.25f * p.air_gain_db + 1.95f + 0.22f * p.eq_high_db, -2.0f, 3.2f) +
                   1.445f;
      design_.air_lowpass_hz = 15800.0f;
      break;
  }
  // The user frequency is raised to 122 Hz first and then scaled; e.g. 122·0.94 = 114.68 Hz, then
  // clamped to 108–152 Hz.
  design_.bass_band_hz =
      clampf(va.formant_scale * std::max(p.tc_rbass_freq_hz, 122.0f), 108.0f, 152.0f);

  // Each voicing designs only the static bands that process runs for it: the default designs box,
  // nasal, clean and body; voicing 2 only box; voicing 3 box and clean_eq[1].
  switch (voicing_) {
    case Voicing::kDefault:
      warmth_hz_ = Fw;
      warmth_q_ = 0.7f;
      warmth_base_db_ = Gw;
      box_eq.peaking(clampf(480.0f * fsm, 435.0f, 520.0f), 1.15f, Gb);
      nasal_eq.peaking(1450.0f, 0.8f, Gn);
      clean_eq[0].peaking(clampf(335.0f * fsm, 295.0f, 365.0f), 1.35f, G3);
      clean_eq[1].peaking(clampf(665.0f * fsm, 615.0f, 725.0f), 1.1f, -3.25f);
      clean_eq[2].peaking(clampf(1620.0f * fsm, 1450.0f, 1750.0f), 1.3f, -1.75f);
      clean_eq[3].peaking(clampf(2550.0f * fsm, 2350.0f, 2750.0f), 1.1f, -2.75f);
      clean_eq[4].peaking(clampf(555.0f * fsm, 500.0f, 595.0f), 1.2f, G5);
      body_eq[0].peaking(clampf(195.0f * fsm + 30.0f * hv, 170.0f, 240.0f), 0.7f, Gy);
      body_eq[1].peaking(clampf(465.0f * fsm, 420.0f, 510.0f), 1.35f, 0.3f * hv - 1.35f);
      body_eq[2].peaking(3600.0f, 0.75f, Sh);
      presence_hz_ = 1450.0f;
      presence_q_ = 0.65f;
      presence_base_db_ = 0.0f;
      harsh_hz_ = 2650.0f;
      harsh_q_ = 0.65f;
      harsh_base_db_ = 0.0f;
      design_.air_shelf_hz = 8500.0f;
      break;
    case Voicing::kTwo: {
      const float P1 = pk ? clampf(3.45f - 0.25f * lv + Lt + Ft, 0.0f, 4.5f)
                          : clampf(0.8f * hv + 2.55f - 0.3f * lv + Lt + Ft, -0.5f, 3.8f);
      const float Pp = pk ? min_max(0.3f * p.eq_mid_db - 2.15f, -3.5f, 0.5f)
                          : min_max(1.25f * hv - 0.35f + 0.3f * p.eq_mid_db - 0.15f * V, -1.8f,
                                    2.0f);
      const float Ph = pk ? -1.65f : 2.15f - 0.25f * hv;
      warmth_hz_ = clampf(203.7f * fsm + 22.0f * hv, 175.0f, 245.0f);
      warmth_q_ = 0.72f;
      warmth_base_db_ = P1;
      box_eq.peaking(clampf(462.0f * fsm / 0.94f, 410.0f, 510.0f), 0.78f,
                     pk ? -1.1f : min_max(0.25f * hv - 2.58f, -2.8f, -1.8f));
      presence_hz_ = clampf(1600.0f * fsm / 0.94f, 1420.0f, 1780.0f);
      presence_q_ = 0.75f;
      presence_base_db_ = Pp;
      harsh_hz_ = 3520.0f;
      harsh_q_ = 0.58f;
      harsh_base_db_ = Ph;
      design_.air_shelf_hz = 8127.0f;
      break;
    }
    case Voicing::kThree:
      warmth_hz_ = clampf(214.0f * fsm + 35.0f * hv, 180.0f, 255.0f);
      warmth_q_ = 0.7f;
      warmth_base_db_ = Gm;
      box_eq.peaking(clampf(447.0f * fsm, 395.0f, 495.0f), 0.84f,
                     Gb + 0.5f * G3 - 0.12f + (mannym_ ? 0.3f * hv - 1.35f : 0.0f));
      clean_eq[1].peaking(clampf(590.0f * fsm, 530.0f, 645.0f), 0.99f, G5 - 3.1f);
      presence_hz_ = clampf(1580.0f * fsm, 1450.0f, 1720.0f);
      presence_q_ = 1.05f;
      presence_base_db_ = Gn - 1.93f;
      harsh_hz_ = clampf(2580.0f * fsm, 2380.0f, 2780.0f);
      harsh_q_ = 1.28f;
      harsh_base_db_ = mannym_ ? 0.85f * Sh + 0.22f - 2.75f : -2.75f;
      design_.air_shelf_hz = 8240.0f;
      break;
  }
  // Designed after the switch in every voicing, with the carried offset on top of the base.
  warmth_eq.peaking(warmth_hz_, warmth_q_, warmth_base_db_ + W);
  // The default voicing's dynamic bands follow the 16-sample updates only.
  if (voicing_ != Voicing::kDefault) design_dynamic_bands();
}

void VoiceTone::design_dynamic_bands() {
  float pq = presence_q_;
  float hq = harsh_q_;
  // The default voicing and voicing 2 keep the block's fixed Q; voicing 3 derives Q from the
  // current cut depth.
  if (voicing_ == Voicing::kThree) {
    pq = deep_cut_q(presence_cut, 3.0464f, 2.38f, 1.05f);
    hq = deep_cut_q(harsh_cut, 2.709f, 2.58f, 1.28f);
  }
  // Gain is the block's base plus the glided cut, which is ≤ 0.
  presence_dyn.peaking(presence_hz_, pq, presence_base_db_ + presence_cut);
  harsh_dyn.peaking(harsh_hz_, hq, harsh_base_db_ + harsh_cut);
}

void VoiceTone::update_dynamics(float input_env, float r) {
  const float E = input_env;
  const float hv = high_voice_;

  // A high singer gets warmth back; otherwise the offset leans against a
  // boomy low band or fills in a thin one.
  float warmth_target = 0.0f;
  // A high voice takes priority over the detectors; e.g. hv = 0.44 gives 0.594. Otherwise r = 0.6
  // gives −0.576, and r = 0.1 with E > 0.01 gives 0.49.
  if (hv > 0.2f) {
    warmth_target = std::min(1.35f * hv, 1.4f);
  } else if (r > 0.42f) {
    warmth_target = clampf(-3.2f * (r - 0.42f), -1.2f, 0.0f);
  } else if (E > 0.01f && r < 0.24f) {
    warmth_target = clampf(3.5f * (0.24f - r), 0.0f, 0.85f);
  }
  // Moves 6% of the way to the target on each call, which happens once every 16 samples.
  one_pole(warmth_offset, warmth_target, 0.06f);
  warmth_eq.peaking(warmth_hz_, warmth_q_, warmth_base_db_ + warmth_offset);

  // Each weight ramps from 0 to 1: m1 over mid_env 0.014–0.032, m2 over high_env 0.01–0.024, and
  // m3 over a high-to-low ratio of 0.48–1.23.
  const float m1 = clampf((mid_env - 0.014f) / 0.018f, 0.0f, 1.0f);
  const float m2 = clampf((high_env - 0.01f) / 0.014f, 0.0f, 1.0f);
  const float m3 = high_env > 0.48f * low_env + 0.0006f
                       ? clampf((high_env / (low_env + 0.0006f) - 0.48f) / 0.75f, 0.0f, 1.0f)
                       : 0.0f;
  // A high voice can enable the cuts on its own; e.g. hv = 0.44 gives c ≥ 0.572 even with quiet
  // detectors.
  const float c = clampf(std::max({1.3f * hv, m1, m2, m3}), 0.0f, 1.0f);
  // The reference never falls below 0.003, or below 0.22 of the input envelope, which keeps the
  // ratios finite on silence.
  const float L = std::max({low_env, 0.0012f, 0.22f * E, 0.003f});

  // Cuts only: a level below its reference leaves the band alone.
  float tp = 0.0f;
  float th = 0.0f;
  if (c > 0.01f) {
    const bool two = voicing_ == Voicing::kTwo;
    // A larger c shrinks the reference, so the band starts cutting at a lower level; in the
    // default voicing, c = 1 gives 0.32·L.
    const float pr = mid_env / (L * (two ? 0.92f - 0.1f * c : 0.56f - 0.24f * c));
    const float hr = high_env / (L * (two ? 0.85f - 0.1f * c : 0.36f - 0.15f * c));
    if (pr > 1.0f) {
      // For example, c = 1 and pr = 10 gives −13.5 dB, which is held at the floor of −7.5 dB;
      // voicing 2 floors at −0.8·c.
      tp = std::min(std::max(-13.5f * c * std::log10(pr), (two ? -0.8f : -7.5f) * c), 0.0f);
    }
    if (hr > 1.0f) {
      th = std::min(std::max(-15.0f * c * std::log10(hr), (two ? -1.2f : -10.0f) * c), 0.0f);
    }
  }
  // When c ≤ 0.01 or neither ratio exceeds 1, the targets are 0 and the cuts glide back out.
  one_pole(presence_cut, tp, 0.06f);
  one_pole(harsh_cut, th, 0.06f);
  design_dynamic_bands();
}

float VoiceTone::process(float v, float input_env, bool update) {
  // The warmth band runs in every voicing; the bands after it depend on the voicing.
  float y = warmth_eq.process(v);
  switch (voicing_) {
    case Voicing::kDefault:
      for (DesignedBand& b : clean_eq) y = b.process(y);
      if (mannym_) {
        for (DesignedBand& b : body_eq) y = b.process(y);
      }
      y = box_eq.process(y);
      y = nasal_eq.process(y);
      break;
    case Voicing::kTwo:
      y = box_eq.process(y);
      break;
    case Voicing::kThree:
      y = box_eq.process(y);
      y = clean_eq[1].process(y);
      break;
  }

  // The detectors listen after the static bands, so they hear what those bands left.
  const float lo = detect_low.process(y);
  const float mi = detect_mid.process(y);
  const float hi = detect_high.process(y);
  follow(low_env, lo, 0.0035f, 0.0002f);
  if (voicing_ == Voicing::kThree) {
    // Voicing 3 feeds rectified, scaled levels to the followers; the other voicings feed the raw
    // band-pass output.
    follow(mid_env, 0.743f * std::fabs(mi), 0.0035f, 0.00022f);
    follow(high_env, 0.76f * std::fabs(hi), 0.004f, 0.00025f);
  } else {
    follow(mid_env, mi, 0.0035f, 0.00022f);
    follow(high_env, hi, 0.004f, 0.00025f);
  }
  // The floor of 0.006 bounds r on silence; e.g. low_env 0.06 with input 0.1 gives r = 0.6.
  const float r = low_env / std::max(input_env, 0.006f);

  // Runs before the dynamic bands below, so this sample already uses the new design.
  if (update) update_dynamics(input_env, r);

  // Subtracts part of the low detector's output, up to 10%; e.g. r = 0.6 removes 0.04·lo, and the
  // cap is reached at r = 0.84.
  if (r > 0.44f) y -= lo * std::min(std::max(0.25f * (r - 0.44f), 0.0f), 0.1f);
  y = presence_dyn.process(y);
  return harsh_dyn.process(y);
}

}  // namespace korvex
