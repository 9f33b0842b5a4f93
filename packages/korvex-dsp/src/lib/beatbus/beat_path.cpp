#include "beatbus/beat_path.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

constexpr std::size_t kWidenerMask = BeatPath::kWidenerLength - 1;
static_assert((BeatPath::kWidenerLength & kWidenerMask) == 0, "widener line must be a power of two");

}  // namespace

BeatPath::BeatPath()
    : beat_mid_keep(Biquad::lowpass(150.0f, 0.707f)),
      beat_bass(Biquad::lowpass(85.0f, 0.707f)),
      beat_high_left(Biquad::highpass(85.0f, 0.707f)),
      beat_high_right(Biquad::highpass(85.0f, 0.707f)),
      beat_side_hp(Biquad::highpass(180.0f, 0.707f)),
      beat_widener_hp(Biquad::highpass(340.0f, 0.707f)),
      pocket_low(Biquad::peaking(230.0f, 0.75f, -1.6f)),
      pocket_mid(Biquad::peaking(1650.0f, 0.7f, -2.0f)),
      beat_shift_low(2048),
      beat_shift_left(1536),
      beat_shift_right(1536) {
  prepare();
}

void BeatPath::prepare(std::size_t max_frames) {
  if (widener_line.size() != kWidenerLength) widener_line.assign(kWidenerLength, 0.0f);
  for (GranularPitchShifter* g : {&beat_shift_low, &beat_shift_left, &beat_shift_right}) g->prepare(max_frames);
}

void BeatPath::reset() {
  for (Biquad* b : {&beat_mid_keep, &beat_bass, &beat_high_left, &beat_high_right, &beat_side_hp,
                    &beat_widener_hp, &pocket_low, &pocket_mid}) {
    b->clear();
  }
  std::fill(widener_line.begin(), widener_line.end(), 0.0f);
  widener_pos = 0;
  beat_shift_low.reset();
  beat_shift_left.reset();
  beat_shift_right.reset();
  widener_smooth = 0.0f;
  beat_bass_env = 0.0f;
  beat_level = 0.0f;
  duck_amount = 0.0f;
  duck_gain = 1.0f;
}

void BeatPath::prepare_block(const DspParams& p, const StageContext& ctx) {
  Block& b = block_;
  b.v2 = p.audio_chain_mode == 2;
  b.low = p.audio_chain_mode < 2;

  const float s = shift_semitones(p);
  b.semitones = s;
  b.ratio = std::exp2(s / 12.0f);
  b.gain_low = 1.0f;
  b.gain_high = 1.0f;
  if (std::fabs(s) > 0.01f) {
    // Shifting up thins the bass and shifting down dulls the top; the
    // shifted bands are compensated by ear-matched amounts.
    const float o = 0.4f * std::max(std::fabs(s) - 0.5f, 0.0f);
    if (s > 0.0f) {
      b.gain_low = db_to_gain(0.5f * o + 2.0f);
      b.gain_high = db_to_gain(0.2f * o);
    } else {
      b.gain_low = db_to_gain(-0.4f * o - 1.5f);
      b.gain_high = db_to_gain(0.3f * o + 0.8f);
    }
  }
  b.mix = clampf(p.autopitch_mix, 0.0f, 1.0f);
  b.shifting = std::fabs(b.ratio - 1.0f) > 0.0005f && b.mix > 0.01f;
  b.priming = !b.shifting && b.low;

  b.remover = 0.0f;
  if (p.vocal_remover_karaoke) {
    b.remover = p.vocal_cancel_pct > 0.05f ? clampf(p.vocal_cancel_pct, 0.15f, 1.0f) : 0.96f;
  }
  if (p.imager_enabled) {
    b.width = b.v2 ? clampf(p.stereo_width_pct / 100.0f, 0.85f, 1.22f)
                   : clampf(p.stereo_width_pct / 100.0f, 0.65f, 1.06f);
  } else {
    b.width = 0.96f;
  }
  b.side_gain = (0.94f + 0.14f * b.remover) * b.width;
  const float kh = b.v2 ? 0.042f : 0.028f;
  // A mono send would comb-filter the Haas delay, so it is left out there.
  b.haas = p.send_to_phone_mono ? 0.0f : clampf(b.width, 0.75f, 1.22f) * kh;
  b.duck_boost = b.v2 ? 0.18f : 0.1f;
  b.target = b.v2 ? 0.162f : 0.132f;
  b.duck_ref = ctx.detector_ref * ctx.gate_threshold;
  b.duck_cut = db_to_gain(-clampf(0.35f * p.duck_amount_db, 0.0f, 1.2f));
}

BeatSample BeatPath::process(const DspParams& p, float bl, float br, StageContext& ctx) {
  const Block& b = block_;
  const float env = ctx.input_env;

  // Mid/side, vocal remover: the centre keeps only what lies below 150 Hz.
  float mid = 0.5f * (bl + br);
  const float side = 0.5f * (bl - br);
  const float mid_low = beat_mid_keep.process(mid);
  const float side_hp = beat_side_hp.process(side);
  mid = mid * (1.0f - b.remover) + b.remover * mid_low;

  // Widener: a Haas pair of taps on the upper mid and an edge term.
  const float t = beat_widener_hp.process(mid);
  const float tap_a = widener_line[(widener_pos - 547) & kWidenerMask];
  const float tap_c = widener_line[(widener_pos - 859) & kWidenerMask];
  const float tap_d = widener_line[(widener_pos - 1) & kWidenerMask];
  widener_line[widener_pos] = t;
  widener_pos = (widener_pos + 1) & kWidenerMask;
  const float hs = b.haas * (tap_a - tap_c);
  widener_smooth = 0.45f * (t - tap_d) + 0.55f * widener_smooth;

  // The side opens a little further while the beat is ducked under the voice.
  const float side_out = b.side_gain * side_hp * (1.0f + b.duck_boost * duck_amount);
  mid += 0.14f * widener_smooth;
  float l = hs + side_out + mid;
  float r = mid - side_out - hs;

  // Key shift: one mono shifter below 85 Hz keeps the bass phase-coherent,
  // two more carry the left and right highs.
  float bass = beat_bass.process(0.5f * (l + r));
  if (b.shifting && input_shifted) {
    // The bands are split by subtraction: the filters' own split would
    // notch the crossover once the bands are summed in phase again.
    const float m = b.mix;
    const float low_s = b.gain_low * bass;
    l = l * (1.0f - m) + m * (low_s + b.gain_high * (l - bass));
    r = r * (1.0f - m) + m * (low_s + b.gain_high * (r - bass));
    bass = bass * (1.0f - m) + m * low_s;
  } else if (b.shifting) {
    const float hl = beat_high_left.process(l);
    const float hr = beat_high_right.process(r);
    const float low_s = b.gain_low * beat_shift_low.process_pitch_sync(bass, b.ratio, 0.0f);
    float sl, sr;
    GranularPitchShifter::process_pitch_sync_pair(beat_shift_left, beat_shift_right, hl, hr,
                                                  b.ratio, 0.0f, sl, sr);
    const float m = b.mix;
    l = l * (1.0f - m) + m * (low_s + b.gain_high * sl);
    r = r * (1.0f - m) + m * (low_s + b.gain_high * sr);
    bass = bass * (1.0f - m) + m * low_s;
  } else if (b.priming) {
    // Keep the high shifters holding current material so that switching the
    // shift on does not start from stale or silent lines.
    beat_high_left.process(l);
    beat_high_right.process(r);
    float unused_l, unused_r;
    GranularPitchShifter::process_pitch_sync_pair(beat_shift_left, beat_shift_right, l, r, 1.0f,
                                                  0.0f, unused_l, unused_r);
  }

  // Bass balance.
  follow(beat_bass_env, bass, 0.0025f, 0.00015f);
  if (b.v2) {
    l += 0.24f * bass;
    r += 0.24f * bass;
  } else if (beat_bass_env > 0.12f) {
    const float k = std::min(std::max((beat_bass_env - 0.12f) / 0.24f, 0.0f), 0.42f);
    l -= k * bass;
    r -= k * bass;
  } else if (beat_bass_env > 0.005f && beat_bass_env < 0.055f) {
    const float k = 0.12f * clampf((0.055f - beat_bass_env) / 0.055f, 0.0f, 1.0f);
    l += k * bass;
    r += k * bass;
  }

  // Level compensation toward the loudness target; quiet beats are lifted.
  follow(beat_level, 0.5f * (std::fabs(r) + std::fabs(l)), 0.0012f, 0.00012f);
  float u = 1.0f;
  if (b.target < beat_level) {
    u = clampf(std::pow(b.target / beat_level, 0.65f), 0.38f, 1.0f);
  } else if (beat_level > 0.004f && beat_level < 0.115f) {
    const float lift = clampf(std::pow(0.118f / std::max(beat_level, 0.018f), 0.55f), 1.0f, 1.95f);
    u = 1.0f + smoothstep(clampf((beat_level - 0.004f) / 0.01f, 0.0f, 1.0f)) * (lift - 1.0f);
  }
  l *= u;
  r *= u;

  // Pocket EQ: a carved centre that the ducking blends in while the singer sings.
  const float mono = 0.5f * (l + r);
  const float pocket = pocket_mid.process(pocket_low.process(mono));

  const float rg = b.duck_ref;
  float target;
  if (b.v2) {
    target = env > rg ? std::min(std::max(0.54f * (env - rg) / std::max(1.8f * rg, 1e-4f) + 0.28f,
                                            0.28f),
                                  0.82f)
                      : 0.28f;
  } else {
    target = env > rg ? std::min(std::max((env - rg) / std::max(2.2f * rg, 1e-4f), 0.0f), 0.58f)
                      : 0.0f;
  }
  const bool fast = p.pk_mode_ducking && !b.low;
  const float rate = target > duck_amount ? (fast ? 0.0012f : 0.00045f) : (fast ? 0.000058f : 0.00007f);
  duck_amount += (target - duck_amount) * rate;

  float gd = 1.0f;
  if (!p.pk_mode_ducking) {
    if (p.ducker_enabled && env > 1.5f * rg) gd = b.duck_cut;
  } else if (b.low) {
    gd = env > rg ? 0.28f : 1.0f;
  } else {
    const float k = p.audio_chain_mode == 2 ? (duck_amount - 0.28f) / 0.42f : duck_amount / 0.45f;
    gd = 1.0f - 0.72f * clampf(k, 0.0f, 1.0f);
  }
  duck_gain = gd;

  const float centre = pocket * duck_amount + mono * (1.0f - duck_amount);
  const float side2 = 0.5f * (l - r);
  const float out_gain = beat_volume_of(p) * gd;

  BeatSample out;
  out.left = (centre + side2) * out_gain;
  out.right = (centre - side2) * out_gain;
  out.program_left = l;
  out.program_right = r;
  ctx.beat_level = beat_level;
  ctx.beat_level_for_stage = beat_level * u * out_gain;
  return out;
}

}  // namespace korvex
