/*
 * Works out the per-block compressor settings from the parameters and runs the voice dynamics one
 * sample at a time, in two halves around the tone EQ. prepare_block must run first in each block:
 * it caches the switches, thresholds, compressor shape and knee constant that the per-sample code
 * reads. Each sample then needs process_pre_tone before process_post_tone, because the first half
 * clears the reduction readings that the second half and the getters report. Envelopes, compressor
 * levels and makeup smoothing live in public fields and carry across samples and blocks.
 */
#include "voicechain/voice_dynamics.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

// Reduction in dB for a split-band de-esser that removed a·band; the floor
// keeps the logarithm finite.
float deess_db(float a) { return -20.0f * std::log10(std::max(1.0f - 0.88f * a, 0.15f)); }

}  // namespace

CompressorSettings compressor_settings(const DspParams& p) {
  CompressorSettings s;
  // Faster songs get a slightly higher ratio.
  const float B = clampf(p.bpm, 40.0f, 200.0f);
  const float u = clampf((B - 95.0f) / 35.0f, -1.0f, 1.0f);
  // u = −1 at 60 bpm and below gives −0.25, which is clamped to −0.2. u = 1 from 130 bpm up gives
  // +0.25, added to the ratio before its 1.5..8 clamp.
  const float ro = clampf(0.25f * u, -0.2f, 0.35f);
  const float T = db_to_gain(clampf(p.comp_thresh_db, -40.0f, -3.0f));

  const float pr = clampf(p.tc_cla3a_peak_red, 0.0f, 10.0f);
  const float rv = clampf(p.tc_rvox_comp_db, -24.0f, 0.0f);
  // With peak reduction 5.1 and −8 dB, each term is 1, so amount is 0.65 + 0.35 = 1.0. The floors
  // keep the sum at least 0.285, and the outer clamp lifts that to 0.4.
  s.amount = clampf(0.65f * std::max(pr / 5.1f, 0.25f) + 0.35f * std::max(-rv / 8.0f, 0.35f),
                    0.4f, 1.65f);
  // A −18 dB threshold (0.1259) at amount 1 gives a knee of 0.0856. A larger amount narrows it by
  // 1/sqrt(amount).
  s.knee = clampf(0.68f * T / std::sqrt(s.amount), 0.064f, 0.155f);
  s.knee_lo = 0.74f * s.knee;
  s.knee_hi = 1.34f * s.knee;
  // A ratio of 1 still compresses at 1.5:1; the chain relies on it.
  s.slope = clampf(1.0f - 1.0f / clampf(ro + p.comp_ratio, 1.5f, 8.0f), 0.33f, 0.85f);
  return s;
}

namespace {

// The gain curve with the constant (K0/K1)^(slope/2) of the upper branch
// supplied by the caller; a negative value asks for it to be worked out.
float gain_curve(const CompressorSettings& s, float knee_top_gain, float level) {
  const float k0 = s.knee_lo;
  const float k1 = s.knee_hi;
  float g1;
  // The three branches meet without a step. At k0 the knee exponent is 0, and at k1 the knee value
  // (k0/k1)^(slope/2) equals the upper branch's constant.
  if (level <= k0) {
    g1 = 1.0f;
  } else if (level < k1) {
    const float t = clampf((level - k0) / std::max(k1 - k0, 1e-4f), 0.0f, 1.0f);
    g1 = std::pow(k0 / level, 0.5f * s.slope * t);
  } else {
    // prepare_block's cached constant lets the per-sample call skip this pow. compressor_gain
    // passes −1 so the constant is computed here instead.
    const float top = knee_top_gain < 0.0f ? std::pow(k0 / k1, 0.5f * s.slope) : knee_top_gain;
    g1 = top * std::pow(k1 / level, s.slope);
  }
  g1 = std::max(g1, 0.32f);
  const float g2 = level > 0.26f ? std::max(std::pow(0.26f / level, 0.35f), 0.74f) : 1.0f;
  // Level 100 gives g1 = 0.32 (floor) and g2 = 0.74 (floor), whose product 0.2368 is lifted to
  // 0.24.
  return std::max(g1 * g2, 0.24f);
}

}  // namespace

float compressor_gain(const CompressorSettings& s, float level) {
  return gain_curve(s, -1.0f, level);
}

VoiceDynamics::VoiceDynamics()
    : sibilance_band(bandpass_band(5506.0f, 1.6f)),
      bass_band(bandpass_band(132.0f, 0.95f)),
      bass_lowpass(Biquad::lowpass(235.0f, 0.75f)),
      tube_low(Biquad::peaking(188.0f, 0.75f, 1.35f)),
      tube_mid(Biquad::peaking(635.0f, 1.1f, -1.85f)),
      tube_shelf(Biquad::highshelf(kSampleRate, 7500.0f, 0.55f)),
      air_shelf(highshelf_band(8500.0f, 1.15f)),
      air_lowpass(lowpass_band(10800.0f, 0.707f)),
      sizzle_band(Biquad::bandpass(6500.0f, 1.8f)) {}

void VoiceDynamics::prepare_block(const DspParams& p, const VoiceAnalysis& va,
                                  const ToneDesign& tone) {
  voicing_ = voicing_of(p.audio_chain_mode);
  sibilance_band.bandpass(5506.0f, 1.35f);
  bass_band.bandpass(tone.bass_band_hz, 0.95f);
  air_shelf.highshelf(tone.air_shelf_hz, tone.air_shelf_db);
  air_lowpass.lowpass(tone.air_lowpass_hz, 0.707f);

  pre_comp_ = p.pre_comp_enabled;
  // Ratio 4 gives an exponent of 0.3. A ratio at or below 1 gives 0, which holds the
  // pre-compressor at unity gain.
  pre_comp_exp_ = 0.4f * (1.0f - 1.0f / clampf(p.pre_comp_ratio, 1.0f, 4.0f));
  deesser_ = p.deesser_enabled;
  deess_threshold_ = db_to_gain(clampf(p.tc_deesser_pre_db, -40.0f, -6.0f));
  deess_amount_ = p.deesser_amount;
  // The main de-esser's strength never drops below 0.42. deess_amount_ itself only scales the post
  // de-esser.
  deess_k_ = std::max(p.deesser_amount, 0.42f);
  comp_on_ = p.comp_enabled;
  comp_ = compressor_settings(p);
  knee_top_gain_ = std::pow(comp_.knee_lo / comp_.knee_hi, 0.5f * comp_.slope);
  // NaN compares unequal to every value, so the first compressed sample of each block recomputes
  // the makeup gain.
  makeup_weight_seen_ = std::numeric_limits<float>::quiet_NaN();
  gated_ = p.denoise_enabled || p.gate_enabled;
  autotune_ = p.autotune_enabled;
  // ±60 dB is far past the control; beyond a few hundred the makeup gain
  // overflows and leaves NaN in the chain's filters for good.
  makeup_db_ = clampf(p.comp_makeup_db, -60.0f, 60.0f);
  high_voice_ = va.high_voice;
  // Cut depth ranges 0.24..0.32 with the low-voice weight. The kTwo voicing uses a lower ratio
  // threshold: 0.22..0.32 instead of 0.28..0.42.
  bass_cut_depth_ = 0.08f * va.low_voice + 0.24f;
  bass_intensity_ = clampf(p.tc_rbass_intensity, 0.0f, 1.0f);
  bass_threshold_ = voicing_ == Voicing::kTwo ? 0.1f * bass_intensity_ + 0.22f
                                              : 0.14f * bass_intensity_ + 0.28f;
  enhancer_ = p.tc_rbass_enabled && p.tc_rbass_intensity > 0.01f;
  tube_ = p.tc_pultronic_enabled;
  drive_ = clampf(p.tc_pultronic_drive, 0.0f, 1.0f);
  post_deesser_ = p.deesser_enabled && p.tc_pultronic_enabled && p.deesser_amount > 0.01f;
}

float VoiceDynamics::process_pre_tone(float v, const StageContext& ctx) {
  const float E = ctx.input_env;
  // These are cleared every sample so the getters read 0 for any stage that does not act.
  // process_post_tone relies on this half running first.
  main_deess_db_ = 0.0f;
  post_deess_db_ = 0.0f;
  comp_acted_ = false;

  // This acts only above 0.38. At E = 0.76 and ratio 4 the gain is 0.5^0.3 ≈ 0.81, and it never
  // goes below 0.65.
  if (pre_comp_ && E > 0.38f) v *= std::max(std::pow(0.38f / E, pre_comp_exp_), 0.65f);

  const float s = sibilance_band.process(v);
  follow(sibilance_env, s, 0.014f, 0.0006f);
  // The threshold follows the input: the largest of 0.15 of the envelope, 0.38 of the set
  // threshold, and 0.015.
  const float D = std::max({0.15f * E, 0.38f * deess_threshold_, 0.015f});
  if (deesser_ && sibilance_env > D) {
    const float over = sibilance_env - D;
    const float cap = voicing_ == Voicing::kTwo ? 0.68f : 0.6f;
    // The larger of an absolute-excess law and a relative-excess law is used. The two are equal at
    // D = 0.05, and below that the relative law wins; at the 0.6 cap, deess_db reports about 6.5
    // dB.
    const float a =
        clampf(std::max(7.2f * over * deess_k_, 0.36f * over / D * deess_k_), 0.0f, cap);
    v -= a * s;
    main_deess_db_ = deess_db(a);
  }
  return v;
}

float VoiceDynamics::process_post_tone(float v, float lead_hz, const StageContext& ctx) {
  const float E = ctx.input_env;
  const bool two = voicing_ == Voicing::kTwo;

  // Proximity control: take the low band down when it outgrows the voice.
  const float lb = bass_band.process(v);
  const float lp = bass_lowpass.process(lb);
  follow(bass_env, lb, 0.0018f, 0.00013f);
  // rb is the low band's share of the input envelope. The 0.006 floor keeps near-silence from
  // inflating it.
  const float rb = bass_env / std::max(E, 0.006f);
  // The cut grows linearly until rb exceeds the threshold by 0.36.
  if (rb > bass_threshold_) {
    v -= lb * (1.1f - 0.4f * bass_intensity_) * bass_cut_depth_ *
         clampf((rb - bass_threshold_) / 0.36f, 0.0f, 1.0f);
  }

  if (comp_on_) {
    // Only a voice the gate believes in gets the full makeup.
    const float F = ctx.floor_gain;
    // Presence is normalised above the gate's floor gain and scaled by 3.8. With F = 0.2, a
    // presence of about 0.41 already gives full weight.
    const float vp = clampf(
        3.8f * clampf((ctx.voice_presence - F) / std::max(1.0f - F, 0.1f), 0.0f, 1.0f), 0.0f,
        1.0f);
    const float vs = smoothstep(vp);

    const float a = std::fabs(v);
    // This is the slow program level. It rises with a time constant near 4080 samples and falls
    // near 10560, and each pair of coefficients sums to 1.
    comp_slow = a > comp_slow ? comp_slow * 0.9997549f + a * 0.0002450943f
                              : comp_slow * 0.9999053f + a * 0.00009471178f;

    // Program-dependent release: a level well above the slow program level
    // releases at the fast rate, a sustained one at the slow rate.
    const float prev = comp_level;
    // w is 0 while comp_level is at least about 2.9 times the program level. It reaches 1 once the
    // program level is 1.35 times comp_level.
    const float w = clampf(comp_slow / (prev + 1e-4f) - 0.35f, 0.0f, 1.0f);
    const float r1 = ctx.comp_release_fast;
    const float cr = r1 + (ctx.comp_release_slow - r1) * w;
    const float ca = ctx.comp_attack;
    comp_level = a > prev ? (1.0f - ca) * a + ca * prev : prev * cr + a * (1.0f - cr);

    const float gr = gain_curve(comp_, knee_top_gain_, comp_level);
    comp_acted_ = true;
    comp_gain_ = gr;

    // Makeup that lifts a quiet voice and follows the beat's loudness.
    float m = 1.0f;
    if (vs > 0.15f) {
      const float Lp = gated_ ? std::min(std::max(ctx.presence, 0.0f), 1.0f) : 1.0f;
      const float M = ctx.beat_level;
      const float ml = clampf((M - 0.02f) / 0.14f, 0.0f, 1.0f);
      const float q0 = two ? 0.056f : 0.036f;
      const float qd = two ? 0.044f : 0.028f;
      const float qk = two ? 0.46f : 0.28f;
      const float mx = two ? 1.68f : 1.46f;
      // Quiet-voice lift: in the default voicing, a slow level of 0.008 with full weights gives
      // (0.036 − 0.008)/0.028 = 1, so qb = 1.28.
      const float qb =
          comp_slow < q0 ? clampf((q0 - comp_slow) / qd, 0.0f, 1.0f) * qk * vs * Lp + 1.0f : 1.0f;
      // The beat term adds up to 0.18 once the beat level reaches 0.16, and nothing when it is
      // below 0.01.
      m = qb + (M < 0.01f ? 0.0f : 0.18f * ml * Lp);
      if (two) m += 0.14f * high_voice_ * vs * Lp;
      m = clampf(m, 0.98f, mx);
    }
    // A 0.015 dead band holds the target steady against small wobbles of m.
    const float target = std::fabs(m - makeup_target) < 0.015f ? makeup_target : m;
    // The makeup rises faster than it falls, and the kTwo voicing moves faster in both directions.
    const float rate = makeup_target < target ? (two ? 0.00065f : 0.00025f)
                                              : (two ? 0.00016f : 0.0001f);
    one_pole(makeup_target, target, rate);
    makeup_smooth += rate * (makeup_target - makeup_smooth);

    if (!(vs == makeup_weight_seen_)) {
      makeup_weight_seen_ = vs;
      // Makeup in dB is vs times (6.6 dB per unit of amount, clamped to 0.65..1.35, plus 52% of
      // the set makeup). Amount 1, 0 dB set makeup and full presence give 6.6 dB, about ×2.14.
      makeup_gain_ = std::pow(
          10.0f, vs * (6.6f * clampf(comp_.amount, 0.65f, 1.35f) + 0.52f * makeup_db_) / 20.0f);
    }
    const float mk = makeup_gain_;
    v = v * gr * mk * makeup_smooth;
  }

  // Low-band enhancer: weight follows a pitched or clearly voiced input and
  // backs off as the low band gets heavy.
  float enhance_target = 0.0f;
  // Enhancement follows a tracked pitch above 68 Hz, or a strong blend when the autotune is off.
  if (lead_hz > 68.0f || (ctx.blend > 0.35f && !autotune_)) {
    const float q = rb / 0.36f;
    // The target falls to 0 as rb reaches 0.36, so a heavy low band gets nothing extra.
    enhance_target = ctx.blend * clampf(1.0f - q * q, 0.0f, 1.0f);
  }
  enhance_weight +=
      (enhance_target - enhance_weight) * (enhance_target > enhance_weight ? 0.002f : 0.0008f);
  if (enhancer_) v += lp * bass_intensity_ * (two ? 0.22f : 0.24f) * enhance_weight;

  if (tube_) {
    // kTwo skips the tube EQ entirely. kThree runs the low and mid peaks but not the shelf.
    if (!two) {
      v = tube_low.process(v);
      v = tube_mid.process(v);
      if (voicing_ == Voicing::kDefault) v = tube_shelf.process(v);
    }
    // tube_smooth is a one-pole lowpass, so v − tube_smooth is the high part. It is added back as
    // a small lift that grows with drive.
    tube_smooth = 0.28f * v + 0.72f * tube_smooth;
    v += (v - tube_smooth) * (two ? 0.024f + 0.028f * drive_ : 0.015f + 0.025f * drive_);
    const float c = 0.14f * drive_ * v;
    // Soft saturation x/sqrt(1 + (0.14·drive·x)²): at drive 0 it passes v unchanged, and at drive
    // 1 with v = 1 it gives about 0.99.
    v = v / std::sqrt(c * c + 1.0f);
    v = air_shelf.process(v);
    v = air_lowpass.process(v);
  }

  const float z = sizzle_band.process(v);
  follow(sizzle_env, z, 0.015f, 0.0006f);

  if (post_deesser_) {
    // The threshold is relative to the input envelope with a floor, and it is lower for kTwo.
    const float U = two ? std::max(0.28f * E, 0.032f) : std::max(0.36f * E, 0.045f);
    if (sizzle_env > U) {
      const float a2 = clampf(deess_amount_ * (sizzle_env - U) * (two ? 3.8f : 2.8f), 0.0f,
                              two ? 0.44f : 0.28f);
      v -= a2 * z;
      post_deess_db_ = deess_db(a2);
    }
  }
  return v;
}

}  // namespace korvex
