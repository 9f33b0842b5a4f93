/*
 * Conditions the microphone signal sample by sample and derives the detector values the gate
 * needs. prepare_block runs once per block: it sets the trim, writes the detector reference and
 * gate threshold into StageContext, and redesigns the low cut and six EQ bands. condition then
 * applies gain, trim and low cut, runs the level followers and writes its results into the
 * context. gate reads those results back, so it must follow condition for the same sample and
 * context. reset clears filter memory and restores follower state.
 */
#include "master/input_conditioner.hpp"

#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

struct MicBand {
  float freq;
  float q;  // unused by the shelf
  float profile_offset_db;
  float lo_db;
  float hi_db;
};

// Band 5 is a shelf and the rest are peaking filters; prepare_block keeps each band's gain within
// lo_db..hi_db.
constexpr MicBand kMicBands[6] = {
    {110.0f, 1.0f, 1.2f, -2.2f, 1.5f},   {310.0f, 1.35f, 0.4f, -3.0f, 1.0f},
    {650.0f, 1.25f, -1.2f, -3.5f, 0.0f}, {1650.0f, 1.25f, -1.6f, -2.5f, 0.0f},
    {3100.0f, 1.1f, -0.8f, -2.5f, 0.6f}, {9500.0f, 0.0f, 1.2f, -1.5f, 2.0f},
};

void design_mic_band(Biquad& b, int k, float gain_db) {
  if (k == 5) {
    b.set_highshelf(kMicBands[k].freq, gain_db);
  } else {
    b.set_peaking(kMicBands[k].freq, kMicBands[k].q, gain_db);
  }
}

}  // namespace

// The 84 Hz high-pass holds until a block with the low cut enabled redesigns it.
InputConditioner::InputConditioner(const DspParams& initial)
    : low_cut(Biquad::highpass(84.0f, 0.707f)) {
  // Built with the stored gains as they are; the first block applies the
  // activation switch and the per-band limits.
  for (int k = 0; k < 6; ++k) {
    mic_eq_gain_db[k] = initial.mic_corr_eq_db[k];
    design_mic_band(mic_eq[k], k, mic_eq_gain_db[k]);
  }
}

void InputConditioner::reset() {
  low_cut.clear();
  for (Biquad& b : mic_eq) b.clear();
  // A default-built instance supplies the followers' start values; filter coefficients and EQ
  // gains keep their current values.
  const InputConditioner fresh_followers;
  noise_floor = fresh_followers.noise_floor;
  voice_presence = fresh_followers.voice_presence;
  voice_score = fresh_followers.voice_score;
  input_env = fresh_followers.input_env;
  dc1_ = fresh_followers.dc1_;
  dc2_ = fresh_followers.dc2_;
  band_smooth_ = fresh_followers.band_smooth_;
  low_smooth_ = fresh_followers.low_smooth_;
  high_base_ = fresh_followers.high_base_;
  high_power_ = fresh_followers.high_power_;
  low_power_ = fresh_followers.low_power_;
}

void InputConditioner::prepare_block(const DspParams& p, StageContext& ctx) {
  trim_ = p.mic_calibration_active ? db_to_gain(clampf(p.mic_input_trim_db, -12.0f, 12.0f)) : 1.0f;
  // Detector levels are divided by this reference, so thresholds follow the input gain; trim 1
  // with vocal_gain 8 gives 4, the upper clamp.
  ctx.detector_ref = clampf(trim_ * p.vocal_gain, 0.5f, 4.0f);
  ctx.gate_threshold = db_to_gain(clampf(p.denoise_gate_db, -62.0f, -24.0f));

  // With the low cut off, the last design and low_cut_freq_ stay as they were.
  if (p.lowcut_enabled) {
    float f;
    if (p.pk_mode_ducking && p.audio_chain_mode > 1) {
      f = clampf(p.lowcut_freq_hz, 118.0f, 132.0f);
    } else if (p.hardware_input_profile == 1) {
      f = clampf(p.lowcut_freq_hz, 115.0f, 135.0f);
    } else {
      f = clampf(p.lowcut_freq_hz, 45.0f, 120.0f);
    }
    low_cut_freq_ = f;
    low_cut.set_highpass(f, 0.707f);
  }

  for (int k = 0; k < 6; ++k) {
    // Band 0 with the hardware profile and a stored gain of 1.0 sums to 2.2 dB and is clamped to
    // its 1.5 dB limit.
    const float g = (p.mic_calibration_active ? p.mic_corr_eq_db[k] : 0.0f) +
                    (p.hardware_input_profile == 1 ? kMicBands[k].profile_offset_db : 0.0f);
    mic_eq_gain_db[k] = clampf(g, kMicBands[k].lo_db, kMicBands[k].hi_db);
    design_mic_band(mic_eq[k], k, mic_eq_gain_db[k]);
  }
}

float InputConditioner::condition(const DspParams& p, float mic, float lead_detected_hz,
                                  StageContext& ctx) {
  // The record's gain within ±16 (±24 dB), as the beat volume: far past any
  // control, while a value near the float limit overflows the first filter.
  float x = mic * clampf(p.vocal_gain, -16.0f, 16.0f) * trim_;
  if (p.vocal_chain_active && p.lowcut_enabled) x = low_cut.process(x);

  const float R = ctx.detector_ref;
  follow(input_env, x, 0.0042f, 0.00025f);
  const float d1 = dc1_.process(x);
  const float d2 = dc2_.process(d1);
  // h is d2 minus its one-pole average, leaving the fast part; l is the band signal smoothed once
  // more.
  band_smooth_ = 0.195f * d2 + 0.805f * band_smooth_;
  low_smooth_ = 0.195f * band_smooth_ + 0.805f * low_smooth_;
  high_base_ = 0.25f * d2 + 0.75f * high_base_;
  const float h = d2 - high_base_;
  const float l = low_smooth_;
  follow(high_power_, h * h, 0.004f, 0.001f);
  follow(low_power_, l * l, 0.002f, 0.0008f);
  // The small offset keeps H and L at 1e-8 or more, so the later divisions and ratios stay finite.
  const float H = std::sqrt(high_power_ + 1e-16f);
  const float L = std::sqrt(low_power_ + 1e-16f);

  // w is 1 while L/R is at most 0.005 and falls to 0 by 0.0095.
  const float w = clampf((0.0095f - L / R) / 0.0045f, 0.0f, 1.0f);
  float e = std::max(L - 0.98f * H * w, 0.0f);
  float s = 0.0f;
  // s rises from 0 at H/R = 0.0013 to 1 at 0.0017; from s > 0.01 it adds a share of H to e, and
  // beyond 1 the whole 1.4H is added and s is capped.
  if (input_env / R > 0.00105f && H > 0.0024f) {
    s = std::max((H / R - 0.0013f) / 0.0004f, 0.0f);
    if (s > 1.0f) {
      e = L + 1.4f * H;
      s = 1.0f;
    } else if (s > 0.01f) {
      e = L + 1.4f * s * H;
    }
  }
  e = 2.4f * e;
  voice_score = e;

  const float n = e / R;
  // The floor falls toward n by 0.1% per sample, and rises by a fixed factor only while n stays
  // under 2.1 times it with no lead pitch detected.
  if (noise_floor > n) {
    noise_floor = clampf(0.999f * noise_floor + 0.001f * n, 0.00018f, 0.0022f);
  } else if (n < 2.1f * noise_floor && lead_detected_hz == 0.0f) {
    noise_floor = clampf(1.000004f * noise_floor, 0.00018f, 0.0022f);
  }

  ctx.input_env = input_env;
  ctx.voice_score = e;
  ctx.sibilance = s;
  ctx.weak_low = w;
  ctx.high_level = H;
  ctx.low_level = L;
  ctx.dc1 = d1;
  ctx.voice_presence = voice_presence;
  return x;
}

float InputConditioner::gate(const DspParams& p, float x, StageContext& ctx) {
  if (p.mic_calibration_active) {
    for (Biquad& b : mic_eq) x = b.process(x);
  }
  const float E = input_env;
  const float P = voice_presence;
  const float e = ctx.voice_score;
  const float s = ctx.sibilance;
  const float w = ctx.weak_low;
  const float H = ctx.high_level;
  const float L = ctx.low_level;
  const float n = e / ctx.detector_ref;

  const float ratio = std::max((e / std::max(0.9f * E, 1e-5f) - 0.35f) / 0.24f, 0.0f);
  // The threshold stays within 0.0024..0.0027 and drops to 60% once presence or sibilance is
  // detected.
  float T = clampf(std::max(2.6f * noise_floor, 0.335f * ctx.gate_threshold), 0.0024f, 0.0027f);
  if (P > 0.25f || s > 0.15f) T = 0.6f * T;
  const float presence =
      std::min(ratio, 1.0f) * clampf((n - T) / std::max(0.25f * T, 1e-5f), 0.0f, 1.0f);
  const bool z = (s <= 0.05f) && (w > 0.5f);
  const float a = clampf(std::max(p.tc_ns1_amount, 0.85f * p.denoise_strength), 0.0f, 0.95f);
  // a is at most 0.95, so the floor gain is at least 0.01, or 0.0012 when noise-like with strong
  // highs.
  const float F = ((z && H > 0.76f * L) ? 0.12f : 1.0f) * 0.2f * (1.0f - a);
  const float sp = smoothstep(presence);
  const float target = (p.denoise_enabled || p.gate_enabled) ? F + (1.0f - F) * sp : 1.0f;
  const float k = (E > 0.008f && P < 0.48f && e < 0.35f * E) ? 0.0f : 1.0f;
  const float b = clampf(std::max(sp, std::min(1.45f * P, 1.0f) * k), 0.0f, 1.0f);

  float ka;
  // A rising target uses the fastest rate; falling presence uses slower rates picked from the
  // noise-like flag and the high-to-low balance.
  if (P < target) {
    ka = sp > 0.05f ? 0.01f : 0.0048f;
  } else if (P > 0.26f) {
    ka = 0.00009f;
  } else if ((!z && P < 0.22f) || (z && (P < 0.22f || H > 0.72f * L))) {
    ka = 0.0008f;
  } else {
    ka = 0.00014f;
  }
  voice_presence = P * (1.0f - ka) + target * ka;

  ctx.presence = presence;
  ctx.floor_gain = F;
  ctx.noise_like = z;
  ctx.blend = b;
  ctx.voice_presence = voice_presence;
  // voice_presence is updated first, so its new value already scales this sample; b mixes the
  // conditioned signal with the first DC stage's output.
  return (x * b + ctx.dc1 * (1.0f - b)) * voice_presence;
}

}  // namespace korvex
