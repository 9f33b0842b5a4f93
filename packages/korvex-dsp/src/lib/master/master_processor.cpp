/*
 * Runs the whole engine one block at a time. process_block splits a block longer than the prepared
 * size into pieces, and process_piece runs each piece in fixed steps. It replaces non-finite input
 * with silence and designs each stage for the block. A first pass runs the voice and beat per
 * sample, parking results in the bus buffers and each sample's context in bus_inputs_. A second
 * pass runs the bus and stage from those. After each pass, a side whose output or followers went
 * non-finite is reset and silenced. The tracker, key, tempo and smoothed telemetry indices are
 * updated last.
 */
#include "master/master_processor.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>

#include "analysis/key_names.hpp"
#include "primitives/dsp_math.hpp"
#include "primitives/sample_rate.hpp"

namespace korvex {
namespace {

// Callers pass n of at least 1. For example, sum 0.04 over n = 4 gives sqrt(0.01) = 0.1.
float rms(float sum, float n) { return std::sqrt(sum / n); }

// Example: 95.04 becomes 950.4, rounds to 950, and returns 95.0.
float round_tenth(float v) { return std::round(v * 10.0f) / 10.0f; }

// Zero when every value is finite, NaN otherwise: 0·x is 0 for a finite x.
float probe(std::initializer_list<float> values) {
  // Once any term is NaN or infinite, 0·v is NaN and the sum stays NaN, so a single bad value
  // makes the comparison with zero fail.
  float s = 0.0f;
  for (float v : values) s += 0.0f * v;
  return s;
}

// A level in dB for the telemetry; a level that overflowed shows as the
// largest one a float holds instead of the floor, so it is not hidden.
float reported_db(float v) {
  // 20·log10 of the largest float is about 770.6, far above any real level.
  return std::isfinite(v) ? level_db(v) : 20.0f * std::log10(std::numeric_limits<float>::max());
}

}  // namespace

// The voice side's followers: the conditioner, the voice fields of the shared context, the
// autotune and the dynamics and tone stages. It decides after the first pass whether that side is
// cleared.
bool KorvexMasterProcessor::voice_state_finite() const {
  const VoiceDynamics& d = voice.dynamics;
  const VoiceTone& t = voice.tone;
  return probe({input.input_env, input.noise_floor, input.voice_presence, input.voice_score,
                ctx_.input_env, ctx_.voice_score, ctx_.high_level, ctx_.low_level, ctx_.dc1,
                ctx_.voice_presence, lead.detected_hz, lead.target_hz, lead.ratio,
                lead.smoothed_hz, lead.held_note, lead.harm_env, d.sibilance_env, d.bass_env,
                d.sizzle_env, d.comp_slow, d.comp_level, d.makeup_target, d.makeup_smooth,
                d.enhance_weight, d.tube_smooth, t.warmth_offset, t.presence_cut, t.harsh_cut,
                t.low_env, t.mid_env, t.high_env}) == 0.0f;
}

// The beat path's followers and the two beat levels it writes into the shared context.
bool KorvexMasterProcessor::beat_state_finite() const {
  return probe({beat.widener_smooth, beat.beat_bass_env, beat.beat_level, beat.duck_amount,
                beat.duck_gain, ctx_.beat_level, ctx_.beat_level_for_stage}) == 0.0f;
}

// The bus, the stage, both meter filters and the two mono samples kept across blocks for the
// second difference.
bool KorvexMasterProcessor::bus_state_finite() const {
  return probe({bus.vocal_level, bus.limiter_gain, bus.limiter_slow, bus.prev_peak, bus.tape_speed,
                stage.wet_gain, stage.predelay_time, stage.echo_time, meter_low.z1, meter_low.z2,
                meter_high.z1, meter_high.z2, prev_mono_1_, prev_mono_2_}) == 0.0f;
}

// Run after the voice side is reset, so the bus and later blocks read no stale voice values.
// floor_gain goes to 1 rather than 0. Beat levels and tempo timing are left as they are.
void KorvexMasterProcessor::clear_voice_context() {
  ctx_.input_env = ctx_.voice_score = ctx_.sibilance = ctx_.weak_low = 0.0f;
  ctx_.high_level = ctx_.low_level = ctx_.presence = ctx_.blend = 0.0f;
  ctx_.floor_gain = 1.0f;
  ctx_.noise_like = false;
  ctx_.voice_presence = ctx_.dc1 = 0.0f;
}

// params is declared before input, so input is built from the moved-in record. The 2048-sample
// buffers let blocks up to that length run without allocating. The two band-pass filters feed only
// the warmth index.
KorvexMasterProcessor::KorvexMasterProcessor(DspParams p)
    : params(std::move(p)),
      input(params),
      vocal_bus_left(2048, 0.0f),
      vocal_bus_right(2048, 0.0f),
      beat_bus_left(2048, 0.0f),
      beat_bus_right(2048, 0.0f),
      beat_program_left(2048, 0.0f),
      beat_program_right(2048, 0.0f),
      meter_low(Biquad::bandpass(280.0f, 0.75f)),
      meter_high(Biquad::bandpass(6800.0f, 1.2f)),
      bus_inputs_(2048, BusInputs{}),
      mic_in_(2048, 0.0f),
      beat_in_left_(2048, 0.0f),
      beat_in_right_(2048, 0.0f) {}

// Needs every bus buffer and both outputs to hold count samples; process_piece has sized them by
// the time recovery calls this.
void KorvexMasterProcessor::silence_outputs(std::size_t count, std::span<float> out_left,
                                            std::span<float> out_right) {
  for (std::vector<float>* v : {&vocal_bus_left, &vocal_bus_right, &beat_bus_left, &beat_bus_right,
                                &beat_program_left, &beat_program_right}) {
    std::fill_n(v->begin(), count, 0.0f);
  }
  std::fill_n(out_left.begin(), count, 0.0f);
  std::fill_n(out_right.begin(), count, 0.0f);
}

// The sub-stages are prepared even for 0. With 0 the buffers keep their size and grow on demand
// again; otherwise each is set to exactly max_frames, which may shrink it below 2048.
void KorvexMasterProcessor::prepare(std::size_t max_frames) {
  prepared_frames_ = max_frames;
  lead.prepare(max_frames);
  stage.prepare(max_frames);
  voice.prepare(max_frames);
  beat.prepare(max_frames);
  if (max_frames == 0) return;
  for (std::vector<float>* v : {&vocal_bus_left, &vocal_bus_right, &beat_bus_left, &beat_bus_right,
                                &beat_program_left, &beat_program_right, &mic_in_, &beat_in_left_,
                                &beat_in_right_}) {
    v->assign(max_frames, 0.0f);
  }
  bus_inputs_.assign(max_frames, BusInputs{});
}

// The telemetry indices go back to the constructor's starting values; params, the prepared size
// and chain_recoveries are kept.
void KorvexMasterProcessor::reset() {
  input.reset();
  lead.reset();
  voice.reset();
  ctx_ = StageContext{};
  tracker.reset();
  reset_beat_side();
  sample_clock = 0;
  crackle_ = 0.2f;
  warmth_ = 95.0f;
  purity_ = 52.0f;
}

// The meter filters and previous mono samples are cleared with the beat side, because they measure
// the master output the bus makes.
void KorvexMasterProcessor::reset_beat_side() {
  beat.reset();
  stage.reset();
  bus.reset();
  meter_low.clear();
  meter_high.clear();
  prev_mono_1_ = prev_mono_2_ = 0.0f;
  ctx_.beat_level = ctx_.beat_level_for_stage = 0.0f;
}

// Each non-null destination must hold at + count samples. Only the voice and mixed beat are
// copied, not the beat-only program.
void KorvexMasterProcessor::copy_buses(const BusCopies& c, std::size_t at, std::size_t count) const {
  const auto copy = [&](const std::vector<float>& from, float* to) {
    if (to) std::copy_n(from.begin(), count, to + at);
  };
  copy(vocal_bus_left, c.vocal_left);
  copy(vocal_bus_right, c.vocal_right);
  copy(beat_bus_left, c.beat_left);
  copy(beat_bus_right, c.beat_right);
}

TelemetrySnapshot KorvexMasterProcessor::process_block(std::span<const float> mic,
                                                       std::span<const float> beat_left,
                                                       std::span<const float> beat_right,
                                                       std::span<float> out_left,
                                                       std::span<float> out_right) {
  return process_block(mic, beat_left, beat_right, out_left, out_right, BusCopies{});
}

// count is the shortest of the three slices. With nothing prepared, the whole block is one piece;
// the do-while runs an empty block once, so it still reports. Example: prepared 96 and count 200
// gives pieces of 96, 96 and 8, with the tracker and indices stepping once per piece.
TelemetrySnapshot KorvexMasterProcessor::process_block(std::span<const float> mic,
                                                       std::span<const float> beat_left,
                                                       std::span<const float> beat_right,
                                                       std::span<float> out_left,
                                                       std::span<float> out_right,
                                                       const BusCopies& copies) {
  const std::size_t count = std::min({mic.size(), beat_left.size(), out_left.size()});
  const std::size_t piece = prepared_frames_ > 0 ? prepared_frames_ : std::max<std::size_t>(count, 1);
  PieceSums total;
  TelemetrySnapshot t;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(piece, count - at);
    PieceSums sums;
    t = process_piece(mic.subspan(at, n), beat_left.subspan(at, n), beat_right.subspan(at, n),
                      out_left.subspan(at, n), out_right.subspan(at, n), sums);
    copy_buses(copies, at, n);
    total.vocal += sums.vocal;
    total.beat += sums.beat;
    total.peak = std::max(total.peak, sums.peak);
    at += n;
  } while (at < count);
  // With one piece its own levels already cover the block; the whole-block RMS uses the summed
  // powers over all count samples.
  if (count > piece) {
    // The levels of the whole block, not of its last piece.
    const float n = static_cast<float>(count);
    t.vocal_rms_db = reported_db(rms(total.vocal, n));
    t.beat_rms_db = reported_db(rms(total.beat, n));
    t.master_peak_db = reported_db(total.peak);
    t.latency_ms = static_cast<float>(count) / kSampleRate * 1000.0f;
  }
  return t;
}

TelemetrySnapshot KorvexMasterProcessor::process_piece(std::span<const float> mic,
                                                       std::span<const float> beat_left,
                                                       std::span<const float> beat_right,
                                                       std::span<float> out_left,
                                                       std::span<float> out_right,
                                                       PieceSums& sums) {
  // beat_right and out_right are read and written up to this count without a size check.
  const std::size_t count = std::min({mic.size(), beat_left.size(), out_left.size()});
  const DspParams& p = params;

  // A NaN or infinite input sample counts as silence: one of them would
  // otherwise settle in every filter after it for good.
  for (std::vector<float>* v : {&mic_in_, &beat_in_left_, &beat_in_right_}) {
    // After prepare() no piece exceeds the prepared size, so this never allocates.
    if (v->size() < count) v->resize(count, 0.0f);
  }
  for (std::size_t i = 0; i < count; ++i) {
    mic_in_[i] = finite_or_zero(mic[i]);
    beat_in_left_[i] = finite_or_zero(beat_left[i]);
    beat_in_right_[i] = finite_or_zero(beat_right[i]);
  }
  // From here every stage reads the finite copies, not the caller's samples.
  mic = std::span<const float>(mic_in_.data(), count);
  beat_left = std::span<const float>(beat_in_left_.data(), count);
  beat_right = std::span<const float>(beat_in_right_.data(), count);

  // Block preparation.
  voice.prepare_block(p, lead, ctx_);
  input.prepare_block(p, ctx_);
  stage.update_filters(p);
  beat.prepare_block(p, ctx_);
  {
    // Tempo timing shared by the compressor and the vocal leveller.
    const float B = clampf(p.bpm, 40.0f, 200.0f);
    const float u = clampf((B - 95.0f) / 35.0f, -1.0f, 1.0f);
    const float ta = clampf(10.0f - 2.0f * u, 7.8f, 12.5f);
    const float q = 15000.0f / clampf(B, 60.0f, 160.0f);
    const float tr1 = clampf(0.62f * q, 78.0f, 114.0f);
    const float tr2 = clampf(1.08f * q, 140.0f, 190.0f);
    ctx_.comp_attack = std::exp(-1.0f / (ta * kSamplesPerMs));
    ctx_.comp_release_fast = std::exp(-1.0f / (tr1 * kSamplesPerMs));
    ctx_.comp_release_slow = std::exp(-1.0f / (tr2 * kSamplesPerMs));
  }
  // Each buffer on its own: the bus buffers are public and may have been
  // resized from outside.
  for (std::vector<float>* v : {&vocal_bus_left, &vocal_bus_right, &beat_bus_left, &beat_bus_right,
                                &beat_program_left, &beat_program_right}) {
    if (v->size() < count) v->resize(count, 0.0f);
  }
  if (bus_inputs_.size() < count) bus_inputs_.resize(count, BusInputs{});
  bus.prepare_block(p, ctx_);

  bool recovered = false;
  float vocal_sum = 0.0f, beat_sum = 0.0f, master_peak = 0.0f;
  float mono_sum = 0.0f, diff_sum = 0.0f, low_sum = 0.0f, high_sum = 0.0f;
  if (count > 0) {
    // The de-esser and compressor maxima in the telemetry cover this piece only.
    voice.reset_block_maxima();
    for (std::size_t i = 0; i < count; ++i) {
      // Incremented before use, so the first sample ever is 1.
      ++sample_clock;
      // vocal_sum measures the conditioned input, not the processed voice.
      const float x = input.condition(p, mic[i], lead.detected_hz, ctx_);
      vocal_sum += x * x;

      float left, right;
      // With the chain off the gate is never run, so voice_presence holds its last value and the
      // voice passes as conditioned to both sides.
      if (p.vocal_chain_active) {
        const float tuned = lead.process_lead_autotune(p, input.gate(p, x, ctx_));
        float v = voice.process_dynamics(p, tuned, lead, ctx_);
        v = voice.process_effects(p, v);
        std::tie(left, right) = lead.process_melodyne_harmony(p, v);
        voice.harmony_limiter(p, left, right, ctx_);
      } else {
        left = right = x;
      }
      // Runs whether or not the chain is active.
      voice.step_gate_and_routing(p, left, right, sample_clock, lead);

      // Nothing the bus or the stage does feeds back into the voice or the
      // beat, so they run in a second pass over the block; each pass keeps
      // a smaller working set. The first pass parks its results in the
      // output buffers.
      const BeatSample b = beat.process(p, beat_left[i], beat_right[i], ctx_);
      vocal_bus_left[i] = left;
      vocal_bus_right[i] = right;
      beat_bus_left[i] = b.left;
      beat_bus_right[i] = b.right;
      beat_program_left[i] = b.program_left;
      beat_program_right[i] = b.program_right;
      // ctx_ changes every sample, so each sample's three values are saved; the bus pass replays
      // them, which keeps the output independent of block size.
      bus_inputs_[i] = {ctx_.input_env, ctx_.voice_presence, ctx_.beat_level_for_stage};
    }

    // Huge but finite input, or a record value no stage bounds, can still
    // overflow inside the chain. Once per block each side's output and its
    // followers are checked; a side that went non-finite is cleared and the
    // bus hears silence from it, so the sound comes back by itself.
    if (!all_finite(vocal_bus_left.data(), count) || !all_finite(vocal_bus_right.data(), count) ||
        !voice_state_finite()) {
      input.reset();
      input.prepare_block(p, ctx_);
      lead.reset();
      voice.reset();
      voice.prepare_block(p, lead, ctx_);
      voice.reset_block_maxima();
      clear_voice_context();
      for (std::size_t i = 0; i < count; ++i) {
        vocal_bus_left[i] = vocal_bus_right[i] = 0.0f;
        bus_inputs_[i].input_env = bus_inputs_[i].voice_presence = 0.0f;
      }
      recovered = true;
    }
    if (!all_finite(beat_bus_left.data(), count) || !all_finite(beat_bus_right.data(), count) ||
        !all_finite(beat_program_left.data(), count) ||
        !all_finite(beat_program_right.data(), count) || !beat_state_finite()) {
      beat.reset();
      beat.prepare_block(p, ctx_);
      ctx_.beat_level = ctx_.beat_level_for_stage = 0.0f;
      for (std::size_t i = 0; i < count; ++i) {
        beat_bus_left[i] = beat_bus_right[i] = 0.0f;
        beat_program_left[i] = beat_program_right[i] = 0.0f;
        bus_inputs_[i].beat_level_for_stage = 0.0f;
      }
      recovered = true;
    }
    // The other fields hold their end-of-first-pass values; the bus works on this copy, so nothing
    // it writes reaches ctx_.
    StageContext bus_ctx = ctx_;
    for (std::size_t i = 0; i < count; ++i) {
      bus_ctx.input_env = bus_inputs_[i].input_env;
      bus_ctx.voice_presence = bus_inputs_[i].voice_presence;
      bus_ctx.beat_level_for_stage = bus_inputs_[i].beat_level_for_stage;
      const BeatSample b{beat_bus_left[i], beat_bus_right[i], beat_program_left[i],
                         beat_program_right[i]};
      const BusSample s = bus.process(p, stage, vocal_bus_left[i], vocal_bus_right[i], b, bus_ctx);

      vocal_bus_left[i] = s.vocal_left;
      vocal_bus_right[i] = s.vocal_right;
      beat_bus_left[i] = s.beat_left;
      beat_bus_right[i] = s.beat_right;
      beat_program_left[i] = s.program_left;
      beat_program_right[i] = s.program_right;
      out_left[i] = s.out_left;
      out_right[i] = s.out_right;

      // The mean power of the two beat channels after the bus.
      beat_sum += 0.5f * (s.beat_left * s.beat_left + s.beat_right * s.beat_right);
      master_peak = std::max(master_peak, std::max(std::fabs(s.out_left), std::fabs(s.out_right)));
      const float m = 0.5f * (s.out_left + s.out_right);
      mono_sum += m * m;
      // The second difference m[n] − 2m[n−1] + m[n−2] grows with high-frequency roughness; the
      // previous samples carry across blocks.
      const float d = m - 2.0f * prev_mono_1_ + prev_mono_2_;
      diff_sum += d * d;
      prev_mono_2_ = prev_mono_1_;
      prev_mono_1_ = m;
      const float lo = meter_low.process(m);
      const float hi = meter_high.process(m);
      low_sum += lo * lo;
      high_sum += hi * hi;
    }

    // The bus side is checked after its own pass, over every output it wrote.
    if (!all_finite(out_left.data(), count) || !all_finite(out_right.data(), count) ||
        !all_finite(vocal_bus_left.data(), count) || !all_finite(vocal_bus_right.data(), count) ||
        !all_finite(beat_bus_left.data(), count) || !all_finite(beat_bus_right.data(), count) ||
        !all_finite(beat_program_left.data(), count) ||
        !all_finite(beat_program_right.data(), count) || !bus_state_finite()) {
      bus.reset();
      bus.prepare_block(p, bus_ctx);
      stage.reset();
      stage.update_filters(p);
      meter_low.clear();
      meter_high.clear();
      prev_mono_1_ = prev_mono_2_ = 0.0f;
      recovered = true;
    }
    // Any recovery silences the whole piece, including the buses, and the level sums go to zero.
    if (recovered) {
      silence_outputs(count, out_left, out_right);
      beat_sum = master_peak = mono_sum = diff_sum = low_sum = high_sum = 0.0f;
    }
  }

  // Tempo and key of the beat (left channel only).
  tracker.push_and_analyze(tracker_beat ? std::span<const float>(tracker_beat, count) : beat_left.first(count));
  if (!tracker.state_finite()) {
    tracker.reset();
    recovered = true;
  }
  // At most one count per piece, however many sides were cleared.
  if (recovered) ++chain_recoveries;
  if (params.send_key_to_autotune) {
    // Writing into params means the following pieces and blocks use the detected key.
    if ((!tracker.locked || tracker.mode == 3) && beat.beat_level > 0.015f &&
        tracker.candidate_count >= 5) {
      params.root_key = tracker.reported_key;
      params.scale_is_minor = tracker.reported_minor;
    }
    // 300 filled onset frames are needed before the tempo is taken, clamped to 60–148.
    if (!tracker.locked && tracker.onset_filled >= 300) {
      params.bpm = clampf(tracker.bpm, 60.0f, 148.0f);
    }
  }
  // The shift's remainder lies in −11..11, and the 64-bit sum cannot overflow even for the most
  // negative shift. Examples: root 11 with shift 3 gives 14, then 2; root 0 with shift −1 gives
  // −1, then 11.
  const std::int64_t shifted =
      static_cast<std::int64_t>(params.root_key % 12) + params.beat_semitone_shift % 12;
  const std::uint64_t k = static_cast<std::uint64_t>(((shifted % 12) + 12) % 12);
  tracker.display_key = k;
  tracker.reported_minor = params.scale_is_minor;
  // The tracker's own estimate is overwritten with the value in use, clamped to 40–200.
  const float bpm = clampf(params.bpm, 40.0f, 200.0f);
  tracker.bpm = bpm;

  sums = {vocal_sum, beat_sum, master_peak};
  TelemetrySnapshot t;
  // n of at least 1 keeps rms from dividing by zero on an empty piece.
  const float n = static_cast<float>(std::max<std::size_t>(count, 1));
  if (count > 0) {
    t.vocal_rms_db = reported_db(rms(vocal_sum, n));
    t.beat_rms_db = reported_db(rms(beat_sum, n));
    t.master_peak_db = reported_db(master_peak);
  } else {
    t.vocal_rms_db = t.beat_rms_db = t.master_peak_db = -100.0f;
  }
  t.detected_vocal_hz = lead.detected_hz;
  t.corrected_vocal_hz = lead.target_hz;
  t.detected_key_name = key_name(k, params.scale_is_minor);
  t.detected_bpm = bpm;
  t.reverb_active_gain = stage.wet_gain;
  t.deesser_reduction_db = voice.deesser_reduction_max_db;
  t.comp_reduction_db = voice.comp_reduction_max_db;
  t.active_beatgate_step = count > 0 ? voice.active_step : 0;
  // The gate counts as open above a presence of 0.25.
  t.gate_open = input.voice_presence > 0.25f;
  t.latency_ms = static_cast<float>(count) / kSampleRate * 1000.0f;
  t.chain_recoveries = chain_recoveries;

  const float r = rms(mono_sum, n);
  // Below an RMS of 0.002 the ratios are not measured. Crackle example: q/r = 0.2 gives (0.2 −
  // 0.09)·18 = 1.98. Warmth with lo = hi gives 1/2.8·38 + 58 ≈ 71.6 before reverb. Purity with q =
  // 0.2r gives 20·log10(20) ≈ 26.0 dB.
  if (r > 0.002f) {
    const float q = rms(diff_sum, n);
    const float crackle_raw = clampf(std::max(q / (r + 1e-6f) - 0.09f, 0.0f) * 18.0f, 0.1f, 100.0f);
    // Each update moves a smoothed index 15 % of the way toward the new reading.
    crackle_ = 0.15f * crackle_raw + 0.85f * crackle_;
    const float lo = rms(low_sum, n);
    const float hi = rms(high_sum, n);
    float warmth_raw = lo / (lo + 1.8f * hi + 1e-6f) * 38.0f + 58.0f;
    if (params.reverb_enabled) warmth_raw += 4.5f;
    warmth_raw = clampf(warmth_raw, 40.0f, 99.5f);
    const float purity_raw =
        clampf(20.0f * std::log10(std::max(r / (0.25f * q + 1e-6f), 1.0f)), 18.0f, 68.0f);
    warmth_ = 0.15f * warmth_raw + 0.85f * warmth_;
    purity_ = 0.15f * purity_raw + 0.85f * purity_;
  } else {
    // x ← 0.92x + c settles at c/0.08: crackle 0.15, warmth 95.5, purity 54.0.
    crackle_ = 0.92f * crackle_ + 0.012f;
    warmth_ = 0.92f * warmth_ + 7.64f;
    purity_ = 0.92f * purity_ + 4.32f;
  }
  // Only the reported values are rounded; the stored indices keep full precision for the next
  // smoothing step.
  t.crackle_index_pct = round_tenth(crackle_);
  t.warmth_blend_pct = round_tenth(warmth_);
  t.signal_purity_db = round_tenth(purity_);
  return t;
}

}  // namespace korvex
