#include "voice/pitch_corrector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "primitives/dsp_math.hpp"
#include "primitives/sample_rate.hpp"

namespace korvex {
namespace {

constexpr std::size_t kHop = 96;
constexpr float kVoicedHz = 65.0f;

float wrap01(float v) { return v - std::floor(v); }


// Key pitch class: the low 32 bits of the root as a signed value plus the
// beat transposition, reduced into 0..11. Summed in 64 bits so no pair of
// inputs can overflow.
std::size_t key_pitch_class(const DspParams& p) {
  const auto root = static_cast<std::int32_t>(static_cast<std::uint32_t>(p.root_key));
  std::int64_t k = (static_cast<std::int64_t>(root) + p.beat_semitone_shift) % 12;
  if (k < 0) k += 12;
  return static_cast<std::size_t>(k);
}

float note_of(float hz, float ref) { return 12.0f * std::log2(hz / ref) + 69.0f; }
float freq_of(float note, float ref) { return ref * std::exp2((note - 69.0f) / 12.0f); }

constexpr bool kMajor[12] = {true,  false, true,  false, true,  true,
                             false, true,  false, true,  false, true};
constexpr bool kMinor[12] = {true,  false, true, true,  false, true,
                             false, true,  true, false, true,  false};

int pitch_class(std::int64_t note, std::int32_t root) {
  std::int64_t pc = (note - root) % 12;
  if (pc < 0) pc += 12;
  return static_cast<int>(pc);
}

struct DjFlags {
  bool shimmer_or_chorus = false;
  bool melodic = false;
};

// fmax and fmin against a bound that is never NaN: a NaN x gives the bound,
// as the library functions do, without their call.
inline float max_bound(float x, float bound) { return x > bound ? x : bound; }
inline float min_bound(float x, float bound) { return x < bound ? x : bound; }

float median3(const std::array<float, 3>& h) {
  const float a = h[0], b = h[1], c = h[2];
  return std::fmax(std::fmin(a, b), std::fmin(std::fmax(a, b), c));
}

// Exact style. Note numbers are in semitones.
constexpr std::uint32_t kOnsetHops = 12;   // a note's centre is first its mean over 24 ms
constexpr std::uint32_t kOnsetMean = 6;    // the analyses averaged for it
constexpr float kOnsetSpread = 0.5f;       // further from that mean, the note starts again
constexpr float kAway = 0.35f;             // this far from the centre may be a new note...
constexpr std::uint32_t kAwayHops = 4;     // ...when it stays there 8 ms
constexpr float kFastMove = 0.3f;          // ...after a step this big within 16 ms
constexpr std::uint32_t kMoveMemory = 25;  // (a step counts for 50 ms)
constexpr float kCentrePole = 0.02f;       // 100 ms per pole: vibrato passes, drift is followed
constexpr float kNoteHysteresis = 0.62f;   // a drifting centre changes note only this far off
constexpr float kGlideFrom = 0.14f;        // centre lag (semitones) where a glide starts to be
constexpr float kGlideSpan = 0.10f;        // followed, and how much more until it is followed whole
constexpr float kSlowestRetuneMs = 200.0f;
constexpr float kFastestRetuneMs = 3.0f;

// Hard style.
constexpr float kHardHysteresis = 0.55f;
constexpr std::size_t kHardSlopeHops = 4;  // slope over 8 ms...
constexpr float kHardLeadHops = 7.0f;      // ...carried 14 ms ahead
constexpr float kHardRate = 1.0f / kSamplesPerMs;  // 1 ms: only enough to keep the ratio steps from clicking

}  // namespace

PitchCorrector::PitchCorrector()
    : lead_shifter(1536),
      // Different grains so the voices' re-seats never line up.
      harmony_shifters{GranularPitchShifter(760), GranularPitchShifter(960),
                       GranularPitchShifter(1140), GranularPitchShifter(860)} {
  prepare();
}

void PitchCorrector::prepare(std::size_t max_frames) {
  detector.prepare(max_frames);
  lead_shifter.prepare(max_frames);
  for (GranularPitchShifter& h : harmony_shifters) h.prepare(max_frames);
  for (DelayLine* d : {&chorus_buf_l, &chorus_buf_r}) {
    if (d->capacity() == 0) d->resize(kChorusLength - 1);
  }
}

void PitchCorrector::reset() {
  detector.reset();
  hop_counter = 0;
  voiced_run = 0;
  unvoiced_hops = 0;
  history = {};
  history_pos = 0;
  tracked_key = 99;
  tracked_minor = true;
  detected_hz = 0.0f;
  target_hz = 0.0f;
  ratio = 1.0f;
  vibrato_phase = 0.0f;
  dc_prev_in = dc_prev_out = 0.0f;
  lp1 = lp2 = 0.0f;
  smoothed_hz = 0.0f;
  held_note = 0.0f;
  jitter_cents = 0.0f;
  ref_hz = 440.0f;
  lead_shifter.reset();
  for (GranularPitchShifter& s : harmony_shifters) s.reset();
  harm_dc_prev_in = harm_dc_prev_out = 0.0f;
  harm_lp1 = harm_lp2 = 0.0f;
  harm_env = 0.0f;
  harm_lfo_phase = 0.0f;
  harm_out_dc = {};
  harm_smooth = {};
  chorus_buf_l.reset();
  chorus_buf_r.reset();
  chorus_lfo_phase = 0.0f;
  chorus_feedback = {};
  dj_modes_ = DjModeWatch{};
  mode_ = ModeFlags{};
  err_ratio_seen_ = -1.0f;
  err_cents_ = 0.0f;
  voice_key_ = VoiceKey{};
  voice_ratio_ = {};
  style_ = {};
}

const PitchCorrector::ModeFlags& PitchCorrector::mode_flags(const DspParams& p) {
  const DjModes m = dj_modes_.get(p.dj_fx_mode);
  mode_.chipmunk = m.any(DjMode::kChipmunk);
  mode_.monster = m.any(DjMode::kMonster);
  mode_.riser = m.any(DjMode::kRiser);
  mode_.shimmer_or_chorus = m.any(DjMode::kShimmer, DjMode::kChorus);
  mode_.melodic = m.any(DjMode::kMelodic);
  return mode_;
}

// ---------------------------------------------------------------------------
// Scale quantisation

float PitchCorrector::quantize_to_scale(std::int32_t root, bool minor, bool chromatic, float hz,
                                        float ref) {
  if (!(hz > 40.0f)) return hz;
  const float m = note_of(hz, ref);
  if (!std::isfinite(m)) return hz;
  const float g = std::round(m);
  if (chromatic) return freq_of(g, ref);

  const auto gi = static_cast<std::int64_t>(g);
  const bool* scale = minor ? kMinor : kMajor;
  const int pc = pitch_class(gi, root);
  const float dev = std::fabs(m - g);

  // Raised sixth and seventh of the minor mode pass with a wider tolerance.
  if (minor && dev <= 0.36f && (pc == 9 || pc == 11)) return freq_of(g, ref);
  // A confidently sung chromatic note stays as sung.
  if (!scale[pc] && dev <= 0.22f) return freq_of(g, ref);

  float best = 999.0f;
  std::int64_t best_note = gi;
  for (std::int64_t n = gi - 2; n <= gi + 2; ++n) {
    if (!scale[pitch_class(n, root)]) continue;
    const float d = std::fabs(static_cast<float>(n) - m);
    if (d < best) {
      best = d;
      best_note = n;
    }
  }
  if (best > 0.78f) return freq_of(g, ref);
  return freq_of(static_cast<float>(best_note), ref);
}

// ---------------------------------------------------------------------------
// One analysis: track the pitch, update the reference and the held note.

void PitchCorrector::analyze(const DspParams& p, std::size_t key, std::uint64_t settle_samples) {
  const float f0 = detector.detect();
  float f;
  if (f0 > 0.0f) {
    unvoiced_hops = 0;
    history[history_pos] = f0;
    history_pos = (history_pos + 1) % 3;
    const float med = median3(history);
    f = med > kVoicedHz ? med : f0;
  } else {
    if (unvoiced_hops < std::numeric_limits<std::uint64_t>::max()) ++unvoiced_hops;
    if (unvoiced_hops < 9 && voiced_run > 1440 && detected_hz > kVoicedHz) {
      f = detected_hz;  // bridge a short dropout inside an established note
    } else {
      history = {0.0f, 0.0f, 0.0f};
      jitter_cents = 0.0f;
      detected_hz = 0.0f;
      target_hz = 0.0f;
      smoothed_hz = 0.0f;
      held_note = 0.0f;
      return;
    }
  }

  if (f > kVoicedHz && detected_hz > kVoicedHz) {
    jitter_cents = 0.5f * std::fabs(1200.0f * std::log2(f / detected_hz)) + 0.5f * jitter_cents;
  } else {
    jitter_cents = 0.0f;
  }
  detected_hz = f;

  if (smoothed_hz <= kVoicedHz || std::fabs(f / smoothed_hz - 1.0f) > 0.044f) {
    smoothed_hz = f;
  } else {
    one_pole(smoothed_hz, f, 0.18f);
  }

  const float base = p.pitch_432hz_mode ? 432.0f : 440.0f;
  ref_hz = base * std::exp2(clampf(p.beat_fine_cents, -50.0f, 50.0f) / 1200.0f);

  const float q = quantize_to_scale(static_cast<std::int32_t>(key), p.scale_is_minor,
                                    p.scale_chromatic, smoothed_hz, ref_hz);
  const float n = note_of(q, ref_hz);
  bool accept = true;
  float step = 0.0f;
  if (held_note > 10.0f) {
    const float dist = std::fabs(note_of(smoothed_hz, ref_hz) - held_note);
    step = std::fabs(n - held_note);
    accept = dist > 0.68f || (dist > 0.64f && step >= 0.95f);
    // A new note restarts the vibrato while the correction carries on.
    if (accept && step >= 0.5f && voiced_run > settle_samples) voiced_run = settle_samples + 240;
  }
  if (accept) held_note = n;
  target_hz = freq_of(held_note, ref_hz);
}

// ---------------------------------------------------------------------------
// Exact and hard styles, after each analysis

void PitchCorrector::track_style(const DspParams& p, std::size_t key, bool flex_mode) {
  StyleTrack& st = style_;
  // The retune time runs from 200 ms at speed 0 to 3 ms at full speed, evenly
  // on a log scale.
  const float speed = clampf(p.retune_speed, 0.0f, 1.0f);
  const float retune_ms = kSlowestRetuneMs * std::pow(kFastestRetuneMs / kSlowestRetuneMs, speed);
  if (!(detected_hz > kVoicedHz)) {
    st = StyleTrack{};
    st.rate = 1.0f / (retune_ms * kSamplesPerMs);
    return;
  }
  st.rate = 1.0f / (retune_ms * kSamplesPerMs);
  const float s = note_of(detected_hz, ref_hz);
  const auto nearest = [&](float n) {
    return note_of(quantize_to_scale(static_cast<std::int32_t>(key), p.scale_is_minor,
                                     p.scale_chromatic, freq_of(n, ref_hz), ref_hz),
                   ref_hz);
  };

  // A fast move: vibrato and glides change the pitch by less than this
  // within 16 ms; a step to another note does not.
  const float before = st.recent[st.recent_pos];
  st.recent[st.recent_pos] = s;
  st.recent_pos = (st.recent_pos + 1) % st.recent.size();
  const bool moved = before > 10.0f && std::fabs(s - before) > kFastMove;
  st.since_move = moved ? 0 : std::min(st.since_move + 1, kMoveMemory);

  // The note is chosen from its centre, never from one analysis: the mean of
  // its first tens of milliseconds, then a slow centre that keeps the note
  // until it has clearly moved, so vibrato and passing tones do not flip it.
  const auto start = [&] {
    st.onset_sum = s;
    st.onset_hops = 1;
    st.centre = st.centre2 = s;
    st.away_hops = 0;
    st.note = nearest(s);
  };
  if (st.note <= 10.0f) {
    start();
  } else if (st.onset_hops < kOnsetHops) {
    if (std::fabs(s - st.onset_sum / static_cast<float>(st.onset_hops)) > kOnsetSpread) {
      start();
    } else {
      st.onset_sum += s;
      ++st.onset_hops;
      // The centre is the mean of the last few analyses: the first ones of
      // a note still see the silence or the note before in their window.
      const std::uint32_t m = std::min<std::uint32_t>(st.onset_hops, kOnsetMean);
      float sum = 0.0f;
      for (std::uint32_t k = 1; k <= m; ++k)
        sum += st.recent[(st.recent_pos + st.recent.size() - k) % st.recent.size()];
      st.centre = st.centre2 = sum / static_cast<float>(m);
      st.note = nearest(st.centre2);
    }
  } else {
    st.away_hops = std::fabs(s - st.centre2) > kAway ? st.away_hops + 1 : 0;
    if (st.away_hops >= kAwayHops && st.since_move < kMoveMemory) {
      start();  // legato step to a new note
    } else {
      one_pole(st.centre, s, kCentrePole);
      one_pole(st.centre2, st.centre, kCentrePole);
      if (std::fabs(st.centre2 - st.note) > kNoteHysteresis) st.note = nearest(st.centre2);
    }
  }

  // Move the centre onto the note; the expression around it stays. Inside
  // the flex window the singer's own tuning is left alone as in the natural
  // style (with no minimum window), and while the centre runs away from its
  // slower copy the singer is gliding and is followed.
  const float err = st.note - st.centre2;
  const float err_cents = std::fabs(err) * 100.0f;
  const float window = flex_mode ? max_bound(max_bound(p.flex_tune_pct, 0.55f) * 44.0f, 24.0f)
                                 : clampf(p.flex_tune_pct, 0.0f, 1.0f) * 38.0f;
  float amount = 1.0f;
  if (err_cents <= 0.65f * window) {
    amount = 0.0f;
  } else if (err_cents <= window) {
    const float r = (err_cents - 0.65f * window) / max_bound(0.35f * window, 1.0f);
    amount = r * r;
  }
  const float glide = clampf((std::fabs(st.centre - st.centre2) - kGlideFrom) / kGlideSpan, 0.0f, 1.0f);
  st.exact_ratio = std::exp2(clampf(err, -1.0f, 1.0f) * amount * (1.0f - glide) / 12.0f);

  // Hard: straight to the nearest note of this analysis, with only enough
  // hysteresis that a pitch on the boundary does not rattle between two.
  // The detector's estimate describes the voice of about 16.5 ms ago, the
  // shifter plays it about 4 ms late and the ratio's hold and smoothing add
  // about 1.5 ms, so the pitch is carried forward 14 ms along its slope.
  const float back = st.recent[(st.recent_pos + st.recent.size() - 1 - kHardSlopeHops) % st.recent.size()];
  // Not while the note starts: the first windows still hold the silence or
  // the note before, and their slope would throw the snap off.
  const bool steady = back > 10.0f && st.onset_hops >= kOnsetHops;
  const float ahead =
      steady ? s + (s - back) * (kHardLeadHops / static_cast<float>(kHardSlopeHops)) : s;
  const float q = nearest(s);
  if (st.hard_note <= 10.0f || (q != st.hard_note && std::fabs(s - st.hard_note) > kHardHysteresis))
    st.hard_note = q;
  st.hard_ratio = clampf(std::exp2((st.hard_note - ahead) / 12.0f), 0.94f, 1.06f);

  if (p.autotune_style == AutotuneStyle::Exact) {
    target_hz = freq_of(st.note, ref_hz);
  } else if (p.autotune_style == AutotuneStyle::Hard) {
    target_hz = freq_of(st.hard_note, ref_hz);
  }
}

// ---------------------------------------------------------------------------
// Lead path

float PitchCorrector::process_lead_autotune(const DspParams& p, float x) {
  const float y = (x + dc_prev_out - dc_prev_in) * 0.9889f;
  dc_prev_in = x;
  dc_prev_out = y;
  one_pole(lp1, y, 0.068f);
  one_pole(lp2, lp1, 0.068f);
  detector.push(lp2);
  ++hop_counter;

  const std::size_t key = key_pitch_class(p);
  if (key != tracked_key || p.scale_is_minor != tracked_minor) {
    tracked_key = key;
    tracked_minor = p.scale_is_minor;
    smoothed_hz = 0.0f;
    held_note = 0.0f;
    style_.note = 0.0f;
    style_.hard_note = 0.0f;
  }

  const bool flex_mode = p.dan_ca_mode || p.flex_tune_pct >= 0.5f;
  const std::uint64_t settle_samples = flex_mode ? 2640 : 2160;

  if (hop_counter >= kHop) {
    hop_counter = 0;
    analyze(p, key, settle_samples);
    track_style(p, key, flex_mode);
  }

  voiced_run = detected_hz > kVoicedHz ? voiced_run + 1 : 0;

  // Desired ratio: none while the note settles, none inside the dead zone,
  // a quadratic ramp through the flex window, then a linear approach.
  const AutotuneStyle style = p.autotune_style;
  float desired = 1.0f;
  if (style != AutotuneStyle::Natural) {
    if (detected_hz > kVoicedHz && p.autotune_enabled && !p.pk_mode_ducking &&
        target_hz > kVoicedHz) {
      desired = style == AutotuneStyle::Exact ? style_.exact_ratio : style_.hard_ratio;
    }
  } else if (detected_hz > kVoicedHz && p.autotune_enabled && !p.pk_mode_ducking &&
             target_hz > kVoicedHz && voiced_run >= settle_samples) {
    const float lo = flex_mode ? 0.974f : 0.967f;
    const float hi = flex_mode ? 1.027f : 1.034f;
    const float full = clampf(target_hz / detected_hz, lo, hi);
    const float blend =
        smoothed_hz > kVoicedHz ? 0.65f * smoothed_hz + 0.35f * detected_hz : detected_hz;
    const float err_ratio = clampf(target_hz / blend, lo, hi);
    if (!(err_ratio == err_ratio_seen_)) {
      err_ratio_seen_ = err_ratio;
      err_cents_ = std::fabs(1200.0f * std::log2(err_ratio));
    }
    const float err = err_cents_;
    const float window = flex_mode ? max_bound(max_bound(p.flex_tune_pct, 0.55f) * 44.0f, 24.0f)
                                   : max_bound(clampf(p.flex_tune_pct, 0.0f, 1.0f) * 38.0f, 18.0f);
    const float stab =
        jitter_cents <= 5.0f ? 1.0f : clampf(1.0f - (jitter_cents - 5.0f) / 11.0f, 0.02f, 1.0f);
    const float strength =
        min_bound(max_bound(clampf(p.retune_speed, 0.0f, 1.0f) * 0.48f + 0.30f, 0.28f),
                  flex_mode ? 0.62f : 0.78f);
    const float dead = 0.65f * window;
    if (err <= dead) {
      desired = 1.0f;
    } else if (err <= window) {
      const float r = (err - dead) / max_bound(0.35f * window, 1.0f);
      desired = 1.0f + (full - 1.0f) * r * r * 0.32f * stab * strength;
    } else {
      const float r = clampf((err - window) / 36.0f, 0.0f, 1.0f);
      desired = 1.0f + (full - 1.0f) * (0.32f + 0.68f * r) * stab * strength;
    }
  }

  const float speed = clampf(p.retune_speed, 0.0f, 1.0f);
  float rate = flex_mode ? 0.0004f + 0.0028f * speed : 0.00065f + 0.0065f * speed;
  float humanize =
      voiced_run < 2161 ? 1.0f
                        : clampf(1.0f - 0.72f * clampf(p.humanize_pct, 0.0f, 1.0f), 0.18f, 1.0f);
  if (style == AutotuneStyle::Exact) {
    rate = style_.rate;  // 0 only before the first analysis, when the ratio is 1
  } else if (style == AutotuneStyle::Hard) {
    rate = kHardRate;
    humanize = 1.0f;
  }
  ratio += rate * humanize * (desired - ratio);

  float render = ratio;
  float amp = 1.0f;
  const bool vibrato = voiced_run > 24000 && p.autotune_enabled && p.ngan_giong_vibrato &&
                       p.reverb_enabled && !p.pk_mode_ducking && jitter_cents < 4.5f;
  if (vibrato) {
    const float t = static_cast<float>(voiced_run - 24000);
    const float vrate = clampf(p.vibrato_rate_hz, 3.0f, 8.5f) *
                        (1.0f + 0.08f * std::sin(t / kSampleRate * 4.5867257f));
    vibrato_phase = wrap01(vibrato_phase + vrate / kSampleRate);
    const float fade = smoothstep(min_bound(t / 24000.0f, 1.0f));
    const float v = std::sin(kTwoPi * vibrato_phase);
    const float depth = clampf(p.vibrato_depth_cents, 0.0f, 100.0f) / 1200.0f * 0.55f;
    render *= 1.0f + depth * v * fade;
    amp = 1.0f + 0.05f * v * fade;
  }

  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    if (mode.chipmunk) {
      render *= 2.0f;
    } else if (mode.monster) {
      render *= 0.5f;
    } else if (mode.riser) {
      const float k = min_bound(static_cast<float>(voiced_run) / 60000.0f, 1.0f);
      render *= 1.0f + 0.5f * k * k;
    }
  }

  // The exact and hard styles' ratios may cross 1 within a note (the hard
  // one with every vibrato cycle), where the clamped re-seats the natural
  // style was tuned with slip phase and pull the pitch off.
  lead_shifter.keep_phase_at_limits = style != AutotuneStyle::Natural;
  const float out = amp * lead_shifter.process_pitch_sync(x, render, detected_hz);
  if (!vibrato && !p.dj_fx_vocal && (!p.autotune_enabled || p.pk_mode_ducking) &&
      std::fabs(ratio - 1.0f) < 0.0005f) {
    return x;
  }
  return out;
}

std::pair<float, float> PitchCorrector::process_sample(const DspParams& params, float x) {
  return process_melodyne_harmony(params, process_lead_autotune(params, x));
}

// ---------------------------------------------------------------------------
// Harmony voices

std::pair<float, float> PitchCorrector::process_melodyne_harmony(const DspParams& p, float x) {
  // The source filters and envelope always run, so switching the harmony on
  // starts from a settled source.
  const float y = (x + harm_dc_prev_out - harm_dc_prev_in) * 0.9755f;
  harm_dc_prev_in = x;
  harm_dc_prev_out = y;
  one_pole(harm_lp1, y, 0.32f);
  one_pole(harm_lp2, harm_lp1, 0.32f);
  const float g = detected_hz > 68.0f ? 1.0f : 0.18f;
  one_pole(harm_env, g, 0.0014f, 0.00025f);

  DjFlags dj;
  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    dj.shimmer_or_chorus = mode.shimmer_or_chorus;
    dj.melodic = mode.melodic;
  }
  if (!p.chong_be_harmony && !dj.shimmer_or_chorus && !dj.melodic) return {x, x};

  const float base =
      target_hz > kVoicedHz ? target_hz : (detected_hz > kVoicedHz ? detected_hz : 0.0f);
  const float ref = clampf(ref_hz, 432.0f, 446.0f);
  const auto key = static_cast<std::int32_t>(key_pitch_class(p));

  harm_lfo_phase = wrap01(harm_lfo_phase + 0.000015f);
  // Four phases a quarter cycle apart: sin, cos, −sin, −cos of one angle.
  const float angle = kTwoPi * harm_lfo_phase;
  const float lfo_sin = std::sin(angle);
  const float lfo_cos = std::cos(angle);
  const std::array<float, 4> lfo = {lfo_sin, lfo_cos, -lfo_sin, -lfo_cos};

  // The scale-snapped intervals change only with the tracked pitch (once an
  // analysis) and the key settings.
  const VoiceKey voice_key{base, ref, key, p.scale_is_minor, p.scale_chromatic,
                           p.harmony_semitones};
  if (!(voice_key == voice_key_)) {
    voice_key_ = voice_key;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int32_t s = p.harmony_semitones[k];
      float r;
      if (s == 4 && p.scale_is_minor) {
        r = 1.1892071f;  // the major third becomes a minor third in a minor key
      } else {
        r = std::exp2(static_cast<float>(std::clamp(s, -24, 24)) / 12.0f);
      }
      if (base > kVoicedHz && !p.scale_chromatic) {
        r = clampf(quantize_to_scale(key, p.scale_is_minor, false, base * r, ref) / base, 0.48f,
                   2.05f);
      }
      voice_ratio_[k] = r;
    }
  }

  static constexpr float kDetune[4] = {0.0016f, 0.0018f, 0.0014f, 0.0015f};
  std::array<float, 4> ratios;
  for (std::size_t k = 0; k < 4; ++k) ratios[k] = voice_ratio_[k] * (1.0f + kDetune[k] * lfo[k]);

  std::array<float, 4> gains{};
  if (p.chong_be_harmony) {
    const auto& h = p.harmony_gains;
    gains = {clampf(h[0] * 1.35f, 0.16f, 0.62f), clampf(h[1] * 1.25f, 0.14f, 0.54f),
             clampf(h[2] * 1.35f, 0.14f, 0.56f), clampf(h[3] * 0.85f, 0.08f, 0.32f)};
    for (std::size_t k = 0; k < 4; ++k) {
      if (h[k] <= 0.01f) gains[k] = 0.0f;
    }
    if (dj.shimmer_or_chorus) gains[3] = max_bound(gains[3], 0.32f);
  } else if (dj.shimmer_or_chorus) {
    gains = {0.28f, 0.20f, 0.0f, 0.34f};
  } else {
    const float k = 0.5f + 0.5f * lfo[0];  // voices 0 and 2 trade places slowly
    gains = {0.38f * k, 0.0f, 0.38f * (1.0f - k), 0.16f};
  }

  const float source = harm_lp2 * harm_env;
  std::array<float, 4> v;
  for (std::size_t k = 0; k < 4; ++k) {
    v[k] = gains[k] * harmony_shifters[k].process_pitch_sync(source, ratios[k], detected_hz);
  }

  const float bus[2] = {0.8f * v[0] + 0.38f * v[1] + 0.68f * v[2] + 0.4f * v[3],
                        0.38f * v[0] + 0.8f * v[1] + 0.4f * v[2] + 0.68f * v[3]};
  for (std::size_t c = 0; c < 2; ++c) {
    DcState& dc = harm_out_dc[c];
    const float o = (bus[c] + dc.prev_out - dc.prev_in) * 0.9775f;
    dc.prev_in = bus[c];
    dc.prev_out = o;
    one_pole(harm_smooth[c], o, 0.42f);
  }
  return {0.98f * x + 0.82f * harm_smooth[0], 0.98f * x + 0.82f * harm_smooth[1]};
}

// ---------------------------------------------------------------------------
// Doubler

namespace {

// NaN-to-bound clamp: the tap position must always address the line.
float clamp_delay(float d, float lo, float hi) { return min_bound(max_bound(d, lo), hi); }

}  // namespace

std::pair<float, float> PitchCorrector::process_modulator_chorus(const DspParams& p, float in_l,
                                                                 float in_r) {
  if (p.mod_routing_order == 2 || p.send_to_phone_mono) return {in_l, in_r};

  DjFlags dj;
  if (p.dj_fx_vocal) {
    const ModeFlags& mode = mode_flags(p);
    dj.shimmer_or_chorus = mode.shimmer_or_chorus;
    dj.melodic = mode.melodic;
  }
  float depth;
  if (dj.shimmer_or_chorus) {
    depth = max_bound(p.doubler_mix, 0.68f);
  } else {
    depth = p.chong_be_harmony ? max_bound(p.doubler_mix, 0.42f) : p.doubler_mix;
  }

  chorus_lfo_phase = wrap01(chorus_lfo_phase + 0.000013541666f);

  if (depth > 0.01f) {
    const float base_l = clampf(clampf(p.mod_delay_ms, 8.0f, 35.0f) * kSamplesPerMs, kSamplesPerMs, 4096.0f);
    const float base_r =
        clampf(clampf(p.mod_delay_ms + 7.5f, 12.0f, 42.0f) * kSamplesPerMs, 64.0f, 4096.0f);
    // The right tap swings in opposite phase: sin(2π(φ + 0.5)) = −sin(2πφ).
    const float swing = 43.2f * std::sin(kTwoPi * chorus_lfo_phase);
    const float delay_l = clamp_delay(base_l + swing, 16.0f, 8190.0f);
    const float delay_r = clamp_delay(base_r - swing, 16.0f, 8190.0f);
    const float tap_l = chorus_buf_l.read_frac(delay_l);
    const float tap_r = chorus_buf_r.read_frac(delay_r);

    const float fb = (dj.shimmer_or_chorus || p.chong_be_harmony)
                         ? 0.08f
                         : clampf(p.mod_feedback_pct, 0.0f, 90.0f) / 100.0f * 0.3f;
    chorus_buf_l.push(clampf(in_l + fb * chorus_feedback[0], -1.2f, 1.2f));
    chorus_buf_r.push(clampf(in_r + fb * chorus_feedback[1], -1.2f, 1.2f));

    chorus_feedback = {0.86f * tap_l - 0.14f * tap_r, 0.86f * tap_r - 0.14f * tap_l};
    const float wet = min_bound(depth, 1.0f) * 0.22f;
    const float dry = 1.0f - 0.12f * wet;
    return {in_l * dry + wet * chorus_feedback[0], in_r * dry + wet * chorus_feedback[1]};
  }

  // Depth off: the lines keep running for a faint delay-difference widening.
  const float tap_l = chorus_buf_l.read_frac(460.0f);
  const float tap_r = chorus_buf_r.read_frac(470.0f);
  chorus_buf_l.push(clampf(in_l, -1.2f, 1.2f));
  chorus_buf_r.push(clampf(in_r, -1.2f, 1.2f));
  const float diff = (tap_l - tap_r) * 0.018f;
  if (p.pk_mode_ducking || !p.reverb_enabled || p.tc_mute_all_sends || p.audio_chain_mode == 2) {
    return {in_l, in_r};
  }
  return {in_l + diff, in_r - diff};
}

}  // namespace korvex
