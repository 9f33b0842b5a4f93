#include "beatbus/master_bus.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"
#include "primitives/lanes.hpp"

namespace korvex {
namespace {

// The largest of first and the ring entries, as the fold
// p = max(p, v) over the ring would give it: NaN entries are passed over and
// a NaN first stays NaN. The maximum does not depend on the order in which
// the entries are taken, so the fold runs four lanes at a time.
float ring_peak(float first, const std::array<float, MasterBus::kPeakRing>& ring) {
#if defined(KORVEX_HAVE_LANES)
  static_assert(MasterBus::kPeakRing % 8 == 0);
  // Two independent folds halve the dependency chain.
  Lanes p = splat(first);
  Lanes q = p;
  for (std::size_t k = 0; k < MasterBus::kPeakRing; k += 8) {
    const Lanes v = load_lanes(ring.data() + k);
    const Lanes w = load_lanes(ring.data() + k + 4);
    p = select(p < v, v, p);
    q = select(q < w, w, q);
  }
  p = select(p < q, q, p);
  float r = p[0];
  for (int l = 1; l < 4; ++l) r = std::max(r, p[l]);
  return r;
#else
  float p = first;
  for (const float v : ring) p = std::max(p, v);
  return p;
#endif
}

}  // namespace

MasterBus::MasterBus()
    : tapestop_left(1024),
      tapestop_right(1024),
      vocal_low_boost(Biquad::lowpass(220.0f, 0.707f)),
      beat_low_boost(Biquad::lowpass(220.0f, 0.707f)),
      beat_air_left(Biquad::highpass(2594.0f, 0.707f)),
      beat_air_right(Biquad::highpass(2594.0f, 0.707f)) {}

void MasterBus::reset() {
  tapestop_left.reset();
  tapestop_right.reset();
  for (Biquad* b : {&vocal_low_boost, &beat_low_boost, &beat_air_left, &beat_air_right}) b->clear();
  limiter_peaks.fill(0.0f);
  limiter_pos = 0;
  vocal_level = 0.0f;
  limiter_gain = 1.0f;
  limiter_slow = 1.0f;
  prev_peak = 0.0f;
  tape_speed = 1.0f;
}

void MasterBus::prepare_block(const DspParams& p, const StageContext& ctx) {
  Block& b = block_;
  b.push = db_to_gain(0.24f * std::max(-0.5f - clampf(p.tc_l2_thresh_db, -12.0f, 0.0f), 0.0f));
  b.ceiling = db_to_gain(std::max(std::min(p.master_limiter_ceiling_db, -0.3f), -6.0f));
  b.threshold = 0.9f * b.ceiling;
  b.knee = std::max(b.ceiling - b.threshold, 0.0001f);
  b.late = 0.92f * b.threshold;
  b.attack = ctx.comp_attack;
  b.release = ctx.comp_release_fast;
  b.v2 = p.audio_chain_mode == 2;
  b.ride_gain = b.v2 ? 1.46f : 1.38f;
  b.ride_ceiling = b.v2 ? 0.285f : 0.265f;
  b.ride_scale = b.v2 ? 0.96f : 1.0f;
  b.ride_lift = p.beat_volume > 0.85f ? clampf(std::pow(p.beat_volume / 0.78f, 1.85f), 1.0f, 1.62f)
                                      : 1.0f;
  b.enhance = p.tc_vitamin_enabled && p.audio_chain_mode >= 1 && p.audio_chain_mode <= 3;
  b.punch = clampf(p.tc_vitamin_punch, 0.0f, 1.0f);
  b.tape_step = 2e-5f + 6e-5f * clampf(p.autodj_tapestop_speed, 0.1f, 1.0f);
}

BusSample MasterBus::process(const DspParams& p, SpatialProcessor& stage, float vl, float vr,
                             const BeatSample& beat, const StageContext& ctx) {
  const Block& b = block_;

  if (p.reverb_enabled || p.delay_enabled || p.dj_fx_vocal || stage.wet_gain > 0.0f) {
    // With the gate in use the room follows the gate's idea of presence, so
    // breaths and bleed between phrases do not open it.
    float presence = ctx.input_env;
    if (p.denoise_enabled || p.gate_enabled) {
      presence = ctx.voice_presence <= 0.16f ? 0.0f : ctx.input_env / ctx.detector_ref;
    }
    const auto [l, r] = stage.process_with_stage_cohesion(p, vl, vr, beat.left, beat.right,
                                                          presence, ctx.beat_level_for_stage);
    vl = l;
    vr = r;
  }
  float bl = beat.left;
  float br = beat.right;

  // Vocal bus leveller: the voice rides over the beat.
  const float n = std::max(std::fabs(vl), std::fabs(vr));
  vocal_level = n > vocal_level ? b.attack * vocal_level + (1.0f - b.attack) * n
                                : b.release * vocal_level + (1.0f - b.release) * n;
  float k = vocal_level;
  if (p.pk_mode_ducking && p.audio_chain_mode >= 2) {
    k *= 1.08f;
    vl *= 1.08f;
    vr *= 1.08f;
    if (k > 0.4f) {
      const float g = clampf(rational_knee_gain(k, 0.4f, 0.18f), 0.55f, 1.0f);
      vl *= g;
      vr *= g;
    }
  } else {
    const float j = ctx.beat_level_for_stage;
    if (j > 0.006f) {
      const float jc = clampf(j, 0.042f, 0.185f);
      const float q = std::min(std::max(b.ride_gain * jc * b.ride_lift, 0.072f), b.ride_ceiling);
      float g = clampf(b.ride_scale * std::pow(jc / 0.102f, 0.42f) * b.ride_lift, 0.68f, 1.62f);
      if (k > q) g *= clampf(std::pow(q / std::max(k, 0.0001f), 0.24f), 0.72f, 1.0f);
      g = clampf(g, 0.66f, 1.62f);
      vl *= g;
      vr *= g;
    } else if (k > 0.38f) {
      const float g = clampf(rational_knee_gain(k, 0.38f, 0.2f), 0.55f, 1.0f);
      vl *= g;
      vr *= g;
    }
  }

  // Master enhancer: beat bass and air, a touch of voice body.
  float program_gain = b.push;
  if (b.enhance) {
    const float punch = b.punch;
    const float low_b = beat_low_boost.process(0.5f * (bl + br));
    const float hi_l = beat_air_left.process(bl);
    const float hi_r = beat_air_right.process(br);
    const float low_v = vocal_low_boost.process(0.5f * (vl + vr));
    const float a = 1.0f + 0.035f * punch;
    const float e = 0.1f * punch * (hi_l - hi_r) * 0.5f;
    const float bb = 0.05f * punch * low_b;
    const float vb = (b.v2 ? 0.08f : 0.1f) * punch * low_v;
    const float s = 1.0f + 0.065f * punch;
    br = bb + a * br - e;
    bl = bb + a * bl + e;
    vr = s * vr + vb;
    vl = s * vl + vb;
    program_gain = b.push * a;
  }

  BusSample out;
  out.vocal_left = vl;
  out.vocal_right = vr;
  out.beat_left = bl;
  out.beat_right = br;

  float ml = b.push * (vl + bl);
  float mr = b.push * (vr + br);
  if (b.v2) {
    const float al = std::min(std::fabs(ml), 1.0f);
    const float ar = std::min(std::fabs(mr), 1.0f);
    ml *= 1.0f + 0.08f * (1.0f - al * al);
    mr *= 1.0f + 0.08f * (1.0f - ar * ar);
  }

  // Tape stop: the master slows down (and darkens in level) toward 15 %.
  if (p.dj_fx_stop) {
    tape_speed = std::max(tape_speed - b.tape_step, 0.15f);
    const float level = std::sqrt(tape_speed);
    float sl, sr;
    GranularPitchShifter::process_pitch_sync_pair(tapestop_left, tapestop_right, ml, mr,
                                                  tape_speed, 0.0f, sl, sr);
    ml = sl * level;
    mr = sr * level;
  } else {
    tape_speed = std::min(tape_speed + 0.001f, 1.0f);
  }

  if (p.send_to_phone_mono) {
    ml = mr = 0.5f * (ml + mr);
  }

  // Peak limiter without look-ahead: a rising edge is over-estimated so the
  // gain starts falling on the first samples of a transient; the soft clip
  // catches what the gain cannot reach in time.
  const float peak = std::max(std::fabs(ml), std::fabs(mr));
  const float boosted = std::min(peak + 1.5f * std::max(peak - prev_peak, 0.0f), 1.05f * peak);
  prev_peak = peak;
  limiter_peaks[limiter_pos] = boosted;
  limiter_pos = limiter_pos + 1 == kPeakRing ? 0 : limiter_pos + 1;
  const float p24 = ring_peak(boosted, limiter_peaks);
  const float a = p24 > b.threshold ? std::max(std::pow(b.threshold / p24, 0.55f), 0.3f) : 1.0f;
  one_pole(limiter_slow, a, 0.00008f, 0.0008f);
  if (a < limiter_gain) {
    limiter_gain = 0.9974f * limiter_gain + 0.0026f * a;
  } else {
    const float goal = p24 > b.late ? 0.75f * a + 0.25f * limiter_slow : a;
    limiter_gain = 0.99981064f * limiter_gain + 0.00018936396f * goal;
  }
  out.out_left = soft_clip(ml * limiter_gain, b.threshold, b.knee);
  out.out_right = soft_clip(mr * limiter_gain, b.threshold, b.knee);

  const float program = beat_volume_of(p) * program_gain;
  out.program_left = soft_clip(beat.program_left * program, b.threshold, b.knee);
  out.program_right = soft_clip(beat.program_right * program, b.threshold, b.knee);
  return out;
}

}  // namespace korvex
