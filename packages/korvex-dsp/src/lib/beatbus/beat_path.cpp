#include "beatbus/beat_path.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

constexpr std::size_t kWidenerMask = BeatPath::kWidenerLength - 1;
static_assert((BeatPath::kWidenerLength & kWidenerMask) == 0, "widener line must be a power of two");

// Mid/side, vocal remover and widener on one sample: l and r after them,
// and the bass under 85 Hz of the two.
[[gnu::always_inline]] inline void front_stage(const BeatPath::Block& b, float duck_amount, float bl, float br,
                                               Biquad& mid_keep, Biquad& side_hp_filter, Biquad& widener_hp,
                                               Biquad& bass_filter, float* line, std::size_t& pos, float& smooth,
                                               float& l, float& r, float& bass) {
  // Mid/side, vocal remover: the centre keeps only what lies below 150 Hz.
  float mid = 0.5f * (bl + br);
  const float side = 0.5f * (bl - br);
  const float mid_low = mid_keep.process(mid);
  const float side_hp = side_hp_filter.process(side);
  mid = mid * (1.0f - b.remover) + b.remover * mid_low;

  // Widener: a Haas pair of taps on the upper mid and an edge term.
  const float t = widener_hp.process(mid);
  const float tap_a = line[(pos - 547) & kWidenerMask];
  const float tap_c = line[(pos - 859) & kWidenerMask];
  const float tap_d = line[(pos - 1) & kWidenerMask];
  line[pos] = t;
  pos = (pos + 1) & kWidenerMask;
  const float hs = b.haas * (tap_a - tap_c);
  smooth = 0.45f * (t - tap_d) + 0.55f * smooth;

  // The side opens a little further while the beat is ducked under the voice.
  const float side_out = b.side_gain * side_hp * (1.0f + b.duck_boost * duck_amount);
  mid += 0.14f * smooth;
  l = hs + side_out + mid;
  r = mid - side_out - hs;
  bass = bass_filter.process(0.5f * (l + r));
}

void push_line(GranularPitchShifter& s, float x) {
  s.line[s.write_pos] = x;
  s.write_pos = (s.write_pos + 1) & (GranularPitchShifter::kLineLength - 1);
}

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
  for (Front* f : {&handover_front_, &dry_front_}) {
    if (f->line.size() != kWidenerLength) f->line.assign(kWidenerLength, 0.0f);
  }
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
  handover_pos_ = kHandover;
  dry_running_ = false;
  own_last_ = false;
  own_fade_pos_ = kHandover;
}

void BeatPath::copy_stage_to(Front& f) const {
  f.mid_keep = beat_mid_keep;
  f.side_hp = beat_side_hp;
  f.widener_hp = beat_widener_hp;
  f.bass = beat_bass;
  std::copy(widener_line.begin(), widener_line.end(), f.line.begin());
  f.pos = widener_pos;
  f.smooth = widener_smooth;
}

void BeatPath::begin_handover(const float* left, const float* right, std::size_t n, float gain) {
  // The beat shifted outside goes on through a copy of the stage before the
  // shift, as it was.
  copy_stage_to(handover_front_);
  // The path's own stage and shifters take up the unshifted beat, as if they
  // had heard it all along.
  beat_shift_low.reset();
  beat_shift_left.reset();
  beat_shift_right.reset();
  beat_high_left.clear();
  beat_high_right.clear();
  const Block& b = block_;
  for (std::size_t i = 0; i < n; ++i) {
    float l, r, bass;
    front_stage(b, duck_amount, gain * left[i], gain * right[i], beat_mid_keep, beat_side_hp, beat_widener_hp,
                beat_bass, widener_line.data(), widener_pos, widener_smooth, l, r, bass);
    push_line(beat_shift_low, bass);
    push_line(beat_shift_left, beat_high_left.process(l));
    push_line(beat_shift_right, beat_high_right.process(r));
  }
  handover_pos_ = 0;
}

void BeatPath::prepare_block(const DspParams& p, const StageContext& ctx) {
  handover_index_ = 0;
  dry_index_ = 0;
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

  float l, r, bass;
  if (b.shifting && input_shifted && own_last_ && dry_left) [[unlikely]] {
    // The beat arrives shifted where the shifters here carried it: they go on
    // with the unshifted beat through the stage as it stands and fade out.
    copy_stage_to(dry_front_);
    dry_running_ = true;
    own_fade_pos_ = 0;
  }
  own_last_ = b.shifting && !input_shifted;
  front_stage(b, duck_amount, bl, br, beat_mid_keep, beat_side_hp, beat_widener_hp, beat_bass, widener_line.data(),
              widener_pos, widener_smooth, l, r, bass);

  // Key shift: one mono shifter below 85 Hz keeps the bass phase-coherent,
  // two more carry the left and right highs.
  if (b.shifting && input_shifted) {
    // The bands are split by subtraction: the filters' own split would
    // notch the crossover once the bands are summed in phase again.
    const float m = b.mix;
    const float low_s = b.gain_low * bass;
    const bool own_fade = own_fade_pos_ < kHandover && dry_left;
    float dl = l, dr = r, dbass = bass;
    if (dry_left && (m < 1.0f || own_fade)) {
      // Started from the stage as it stands, so a mix turned down while the
      // beat plays does not begin from cold filters.
      if (!dry_running_) copy_stage_to(dry_front_);
      dry_running_ = true;
      Front& f = dry_front_;
      const std::size_t i = dry_index_++;
      front_stage(b, duck_amount, finite_or_zero(dry_left[i]), finite_or_zero(dry_right[i]), f.mid_keep, f.side_hp,
                  f.widener_hp, f.bass, f.line.data(), f.pos, f.smooth, dl, dr, dbass);
    } else {
      dry_running_ = false;
    }
    l = dl * (1.0f - m) + m * (low_s + b.gain_high * (l - bass));
    r = dr * (1.0f - m) + m * (low_s + b.gain_high * (r - bass));
    bass = dbass * (1.0f - m) + m * low_s;
    if (own_fade) [[unlikely]] {
      const float hl = beat_high_left.process(dl);
      const float hr = beat_high_right.process(dr);
      const float own_low = b.gain_low * beat_shift_low.process_pitch_sync(dbass, b.ratio, 0.0f);
      float sl, sr;
      GranularPitchShifter::process_pitch_sync_pair(beat_shift_left, beat_shift_right, hl, hr, b.ratio, 0.0f, sl,
                                                    sr);
      const float ol = dl * (1.0f - m) + m * (own_low + b.gain_high * sl);
      const float orr = dr * (1.0f - m) + m * (own_low + b.gain_high * sr);
      const float obass = dbass * (1.0f - m) + m * own_low;
      const float g = static_cast<float>(++own_fade_pos_) / static_cast<float>(kHandover);
      const float in = sin_pi(0.5f * g), out = sin_pi(0.5f * (1.0f - g));
      l = in * l + out * ol;
      r = in * r + out * orr;
      bass = in * bass + out * obass;
    }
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
  if (handover_left && handover_pos_ < kHandover) [[unlikely]] {
    // The beat shifted outside, as the branch for it above treats it, fades
    // out under an equal-power crossfade.
    Front& f = handover_front_;
    const std::size_t i = handover_index_++;
    float hl, hr, hbass;
    front_stage(b, duck_amount, finite_or_zero(handover_left[i]), finite_or_zero(handover_right[i]), f.mid_keep,
                f.side_hp, f.widener_hp, f.bass, f.line.data(), f.pos, f.smooth, hl, hr, hbass);
    if (b.shifting) {
      const float m = b.mix;
      const float low_s = b.gain_low * hbass;
      hl = hl * (1.0f - m) + m * (low_s + b.gain_high * (hl - hbass));
      hr = hr * (1.0f - m) + m * (low_s + b.gain_high * (hr - hbass));
      hbass = hbass * (1.0f - m) + m * low_s;
    }
    const float g = static_cast<float>(++handover_pos_) / static_cast<float>(kHandover);
    const float in = sin_pi(0.5f * g), out = sin_pi(0.5f * (1.0f - g));
    l = in * l + out * hl;
    r = in * r + out * hr;
    bass = in * bass + out * hbass;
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
