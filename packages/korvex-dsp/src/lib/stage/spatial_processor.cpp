/*
 * Builds the stage mix around a voice. Once per block, update_filters retunes the send and echo
 * filters and calls take_parameters, which caches the DJ text flags and then the Setup values
 * derived from them. Once per sample, process_with_stage_cohesion reads only that Setup: it gates
 * and filters a send, runs the echo, glides the predelay, reads the reflection taps, feeds the
 * reverb network and the short room, and sums the results with the dry voice. State carried
 * between samples includes wet_gain, predelay_time, beat_phase, the echo state and the delay
 * positions; reset clears them and marks the Setup stale.
 */
#include "stage/spatial_processor.hpp"

#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"
#include "primitives/sample_rate.hpp"

namespace korvex {

namespace {

// Shared by reverb and echo: fast songs are timed in half time.
float stage_tempo(float bpm) {
  // For example, 160 BPM is timed as 80; 144 stays 144; 30 is raised to 40 first.
  const float p = clampf(bpm, 40.0f, 200.0f);
  return p > 144.0f ? p * 0.5f : p;
}

}  // namespace

SpatialProcessor::SpatialProcessor() {
  // The lines are allocated before anything else. The filter designs match the non-chain-2 branch
  // of update_filters.
  prepare();
  send_lowpass = BiquadPair(Biquad::lowpass(4600.0f, 0.707f));
  send_highpass = BiquadPair(Biquad::highpass(210.0f, 0.65f));
  send_cut_1 = BiquadPair(Biquad::peaking(530.0f, 0.75f, -7.8f));
  send_cut_2 = BiquadPair(Biquad::peaking(660.0f, 0.8f, -7.8f));
  send_cut_3 = BiquadPair(Biquad::peaking(2500.0f, 0.75f, -7.8f));
  tail_lowpass = BiquadPair(Biquad::lowpass(4100.0f, 0.707f));
  echo_highpass = BiquadPair(Biquad::highpass(240.0f, 0.707f));
  echo_lowpass = BiquadPair(Biquad::lowpass(5200.0f, 0.707f));
  mid_side_highpass =
      BiquadPair(Biquad::highpass(350.0f, 0.707f), Biquad::highpass(195.0f, 0.707f));
  short_mid_side_highpass =
      BiquadPair(Biquad::highpass(360.0f, 0.707f), Biquad::highpass(195.0f, 0.707f));
  echo_mid_highpass = Biquad::highpass(280.0f, 0.707f);
}

void SpatialProcessor::prepare(std::size_t /*max_frames*/) {
  // Allocation happens only while the lines are empty, so a later prepare keeps their contents.
  if (comb_l[0].empty()) allocate_reverb_lines();
  for (DelayLine* d : {&predelay_l, &predelay_r}) {
    if (d->capacity() == 0) d->resize(kPredelayLength - 1);
  }
  for (DelayLine* d : {&echo_l, &echo_r}) {
    if (d->capacity() == 0) d->resize(kEchoMaxDelay);
  }
}

void SpatialProcessor::reset() {
  const auto clear = [](std::vector<float>& v) { std::fill(v.begin(), v.end(), 0.0f); };
  for (std::size_t k = 0; k < 8; ++k) {
    clear(comb_l[k]);
    clear(comb_r[k]);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    clear(diffuser_l[k]);
    clear(diffuser_r[k]);
    clear(short_l[k]);
    clear(short_r[k]);
  }
  comb_damp_l = {};
  comb_damp_r = {};
  short_damp_l = {};
  short_damp_r = {};
  predelay_l.reset();
  predelay_r.reset();
  clear(short_diff_l);
  clear(short_diff_r);
  echo_l.reset();
  echo_r.reset();
  // 1152 samples is the predelay at which the room scale sc is exactly 1.
  predelay_time = 1152.0f;
  beat_phase = 0.0f;
  wet_gain = 0.0f;
  echo_time = 12000.0f;
  echo_lfo_phase = 0.0f;
  for (BiquadPair* b : {&send_lowpass, &send_highpass, &send_cut_1, &send_cut_2, &send_cut_3,
                        &tail_lowpass, &mid_side_highpass, &short_mid_side_highpass,
                        &echo_highpass, &echo_lowpass}) {
    b->clear();
  }
  echo_mid_highpass.clear();
  // The positions start over too: the modulated reads interpolate at
  // fractions taken from them, so only positions of construction give the
  // output of a fresh stage.
  comb_pos = {};
  diffuser_pos = {};
  short_pos = {};
  short_diff_pos = 0;
  comb_seen_ = {};
  comb_at_l_ = {};
  comb_at_r_ = {};
  diffuser_at_ = {};
  short_at_ = {};
  short_diff_seen_ = 0;
  short_diff_at_l_ = short_diff_at_r_ = 0;
  setup_valid_ = false;
  tap_delay_ = {};
  // −1 can never equal a real predelay, which is clamped to at least 384 samples, so the next
  // read_reflections recomputes every tap.
  taps_pd_ = -1.0f;
  taps_sc_ = -1.0f;
}

void SpatialProcessor::update_filters(const DspParams& params) {
  // Chain mode 2 swaps in darker send and tail filters. The high-pass is left as the constructor
  // set it.
  const bool chain2 = params.audio_chain_mode == 2;
  if (chain2) {
    send_lowpass.set(Biquad::lowpass(3450.0f, 0.707f));
    send_cut_1.set(Biquad::peaking(530.0f, 0.7f, -6.5f));
    send_cut_2.set(Biquad::peaking(920.0f, 0.65f, -7.8f));
    send_cut_3.set(Biquad::peaking(1850.0f, 0.7f, -5.2f));
    tail_lowpass.set(Biquad::lowpass(3250.0f, 0.707f));
  } else {
    send_lowpass.set(Biquad::lowpass(4600.0f, 0.707f));
    send_cut_1.set(Biquad::peaking(530.0f, 0.75f, -7.8f));
    send_cut_2.set(Biquad::peaking(660.0f, 0.8f, -7.8f));
    send_cut_3.set(Biquad::peaking(2500.0f, 0.75f, -7.8f));
    tail_lowpass.set(Biquad::lowpass(4100.0f, 0.707f));
  }

  // Must run before lp_hz below, because the sweep test reads text_.sweep, which
  // refresh_text_flags sets.
  take_parameters(params);
  const float hp_hz = clampf(params.delay_hp_hz, 210.0f, 1000.0f);
  const bool sweep = params.dj_fx_vocal && text_.sweep;
  // The sweep follows the echo oscillator, sampled once per block.
  const float lp_hz =
      sweep ? clampf(2200.0f + 1450.0f * std::sin(kTwoPi * echo_lfo_phase), 750.0f, 4800.0f)
            : std::min(clampf(params.delay_lp_hz, 1400.0f, 6200.0f),
                       clampf(params.autodj_filter_cutoff_hz, 400.0f, 18000.0f));
  echo_highpass.set(Biquad::highpass(hp_hz, 0.707f));
  echo_lowpass.set(Biquad::lowpass(lp_hz, 0.707f));
}

void SpatialProcessor::refresh_text_flags(const DspParams& params) {
  using M = DjMode;
  // Each watch re-parses only when its text changes, so a block normally costs two compares here.
  const DjModes m = dj_modes_.get(params.dj_fx_mode);
  text_.shimmer_or_chorus = m.any(M::kShimmer, M::kChorus);
  text_.reverse = m.any(M::kReverse);
  text_.sweep = m.any(M::kUpDown, M::kRamp, M::kRiser);
  text_.slapback = m.any(M::kSlapback);
  text_.pingpong = m.any(M::kPingPong);
  text_.accel = m.any(M::kAccel);
  // moving covers the modes that wobble the echo taps. It includes Melodic and Accel, which do not
  // sweep the echo filter.
  text_.moving = m.any(M::kUpDown, M::kRamp, M::kMelodic, M::kRiser, M::kAccel);
  text_.division = division_.get(params.delay_note_div);
}

// Works out every per-block constant the sample path needs. It reads text_, so it must follow
// refresh_text_flags.
void SpatialProcessor::refresh_setup(const DspParams& params) {
  Setup& s = setup_;
  const bool chain2 = params.audio_chain_mode == 2;
  const bool pk = params.pk_mode_ducking;
  const bool mute = params.tc_mute_all_sends;
  const bool dj = params.dj_fx_vocal;
  const float tempo = stage_tempo(params.bpm);
  s.tempo = tempo;
  s.chain2 = chain2;
  s.pk = pk;

  // 1. Send level and stage cohesion.
  const float dj_factor = dj && text_.shimmer_or_chorus ? 1.25f : 1.0f;
  // 0.58 is the volume that counts as 1. For example, volume 0.58 and level 1 give 1, or 1.25 with
  // Shimmer or Chorus.
  const float reverb_norm = std::max(params.reverb_volume / 0.58f, 0.0f);
  s.send_level =
      clampf(dj_factor * params.tc_vang_dai_level * std::min(reverb_norm, 1.65f), 0.0f, 1.45f);
  s.duck_base = chain2 ? 1.16f : 1.0f;
  s.duck_k = chain2 ? 4.8f : 0.55f;
  s.duck_floor = chain2 ? 0.56f : 0.78f;
  s.auto_mute = params.auto_mute_reverb_on_pause;
  s.reverb_enabled = params.reverb_enabled;
  s.reverb_on = params.reverb_enabled && !mute;
  // In PK mode only chain modes 0 and 1 keep a small reverb send, 12 % of the normal level.
  s.pk_target = params.audio_chain_mode <= 1 ? s.send_level * 0.12f : 0.0f;
  s.gate_closed = params.audio_chain_mode >= 2 && pk;

  // 4. Predelay target.
  float ms = params.reverb_predelay_ms > 60.0f ? 20.0f + 0.18f * (params.reverb_predelay_ms - 60.0f)
                                               : clampf(params.reverb_predelay_ms, 8.0f, 48.0f);
  // At 96 BPM the factor is 1; at 120 BPM it would be 0.8 but is clamped to 0.82.
  if (params.reverb_bpm_sync) ms *= clampf(96.0f / tempo, 0.82f, 1.18f);
  s.pd_target = clampf(ms * kSamplesPerMs, 384.0f, 2400.0f);
  s.boost = chain2 ? 1.12f : 1.0f;

  // 8. Feedback delays.
  const float tempo_factor =
      params.reverb_bpm_sync ? clampf(84.0f / tempo, 0.88f, 1.08f) : 1.0f;
  const float size = clampf(params.reverb_room_size, 0.05f, 1.0f);
  // For example, outside chain 2 with size 1 and tempo factor 1, 0.852 + 0.072 = 0.924, which is
  // clamped to 0.906.
  s.fb = chain2 ? clampf(0.882f + 0.045f * tempo_factor * size, 0.80f, 0.918f)
                : clampf(0.852f + 0.072f * tempo_factor * size, 0.74f, 0.906f);
  // Maps damping 0–1 onto 0.24–0.36. This is the weight kept from each path's previous value.
  s.damp = clampf(clampf(params.reverb_damping, 0.0f, 1.0f) * 0.12f + 0.24f, 0.22f, 0.36f);
  s.one_minus_damp = 1.0f - s.damp;

  // 10. Mid/side return.
  s.mid_gain = db_to_gain(clampf(params.reverb_mid_gain_db * 0.35f, -4.0f, 2.5f));
  s.high_gain = db_to_gain(clampf(params.reverb_high_gain_db * 0.35f, -3.0f, 3.0f));
  s.mid_scale = chain2 ? 0.28f : 0.4f;

  // 11. Reverse swell.
  s.beat_step = tempo / 60.0f / kSampleRate;
  s.reverse = params.reverse_reverb_enabled || (dj && text_.reverse);
  // A reverse swell started only by the DJ mode uses at least 0.72 of swell depth.
  s.swell_m = params.reverse_reverb_enabled ? params.reverse_reverb_mix
                                            : std::max(params.reverse_reverb_mix, 0.72f);

  // 12. Short reverb.
  s.short_on = params.tc_vang_ngan_level > 0.005f;
  s.short_at = clampf(tempo_factor * 0.38f, 0.28f, 0.44f);
  s.short_rn = std::min(reverb_norm, 1.5f);
  s.short_vn = std::min(params.tc_vang_ngan_level, 1.2f);
  s.short_level = pk ? (params.audio_chain_mode <= 1 ? 0.05f : 0.0f) : (chain2 ? 0.08f : 0.22f);

  // 13., 14. Side reflections and dry level.
  s.open_base = !mute && params.reverb_enabled && !pk;
  s.reflect_w = clampf(std::min(reverb_norm, 1.5f), 0.65f, 1.25f);
  s.return_scale = chain2 ? 0.96f : 0.64f;
  // The inner clamp caps the reduction at 0.24·0.22 ≈ 0.053.
  s.dry_open = 1.0f - 0.24f * clampf(clampf(0.08f * s.send_level, 0.0f, 0.1f) +
                                         0.16f * clampf(params.tc_vang_ngan_level, 0.0f, 1.0f),
                                     0.0f, 0.22f);

  // Echo.
  s.slapback = dj && text_.slapback;
  s.pingpong = dj && text_.pingpong;
  s.moving = dj && text_.moving;
  s.accel = dj && text_.accel;
  s.plain = !s.moving && !s.pingpong;
  const bool any_mode = s.moving || s.pingpong || s.slapback;
  s.delay_ping_pong = params.delay_ping_pong;
  s.division = text_.division;
  float amount = std::max(params.tc_delay_level, 0.0f);
  // A delay mix above 0.005 replaces the level. For example, a mix of 0.07 gives 0.5 times the
  // level, with the level first clamped to at most 1.2.
  if (params.delay_mix > 0.005f) {
    amount = std::max(std::min(params.delay_mix / 0.14f, 1.4f) * std::min(amount, 1.2f), 0.0f);
  }
  float send = std::min(amount, 1.0f);
  // Any DJ echo mode forces a send of at least 0.72.
  if (!s.plain || s.slapback) send = std::max(send, 0.72f);
  s.echo_send = send;
  // 60/tempo seconds per beat times division beats, in samples, with a floor of 2400. For example,
  // at 120 BPM an eighth is 0.25 s.
  const float base = std::max(60.0f / tempo * s.division * kSampleRate, 2400.0f);
  s.echo_target = s.slapback ? 4080.0f : std::min(base, 47360.0f);
  s.lfo_step = clampf(tempo / 120.0f, 0.35f, 1.25f) / kSampleRate;
  s.echo_active = (any_mode || (send > 0.01f && params.delay_enabled)) && !mute;
  s.echo_runs_idle = params.audio_chain_mode <= 1;
  // Plain echoes repeat only faintly (0.04–0.14). The DJ modes allow long repeats (0.48–0.78), and
  // Slapback is fixed at 0.2.
  s.echo_fb = s.slapback ? 0.2f
              : s.plain  ? clampf(params.delay_feedback, 0.04f, 0.14f)
                         : clampf(params.delay_feedback, 0.48f, 0.78f);
  s.echo_in_l = s.plain ? 0.58f : 0.76f;
  s.echo_in_r = s.plain ? 0.54f : 0.42f;
  s.echo_gain_on = any_mode || params.reverb_enabled;
  s.echo_pk_gain = params.audio_chain_mode <= 1 ? 0.04f * send : 0.0f;
  s.echo_auto_duck = params.delay_auto_duck;
  s.echo_duck_k = clampf(params.delay_auto_sens, 0.15f, 1.0f) * 1.8f + 1.6f;
  s.echo_mode_gain = any_mode ? 0.45f : 0.055f;
}

// Text flags first, then the setup that reads them. The valid flag stops process from redoing this
// work.
void SpatialProcessor::take_parameters(const DspParams& params) {
  refresh_text_flags(params);
  refresh_setup(params);
  setup_valid_ = true;
}

std::pair<float, float> SpatialProcessor::process(const DspParams& params, float left,
                                                  float right, float voice_level,
                                                  float beat_level) {
  return process_with_stage_cohesion(params, left, right, 0.0f, 0.0f, voice_level, beat_level);
}

std::pair<float, float> SpatialProcessor::process_with_stage_cohesion(
    const DspParams& params, float left, float right, float aux_left, float aux_right,
    float voice_level, float beat_level) {
  // Parameters are taken in once per block by update_filters; only a stage
  // that never had a block prepared works them out here.
  if (!setup_valid_) take_parameters(params);
  const Setup& s = setup_;
  const bool chain2 = s.chain2;
  const bool pk = s.pk;
  const float g = voice_level;
  const float h = beat_level;

  // 1. Send level and stage cohesion.
  const float send_level = s.send_level;
  // For example, outside chain 2 with g = 0.2 this is 1 − 0.11 = 0.89; in chain 2 with g = 0.1 it
  // is 1.16 − 0.48 = 0.68.
  const float duck = std::min(s.duck_base, std::max(s.duck_base - s.duck_k * g, s.duck_floor));

  // Rises from 0.92 to 1.06 as the beat level goes from 0.005 to 0.16.
  const float beat_lift =
      h < 0.005f ? 1.0f : 0.92f + 0.14f * clampf((h - 0.005f) / 0.155f, 0.0f, 1.0f);
  // A pause is detected only when auto-mute is on and the beat has nearly stopped.
  const bool paused = s.auto_mute && h < 0.0012f;

  float target = 0.0f;
  if (s.reverb_on && !paused) {
    if (pk) {
      target = s.pk_target;
    } else {
      target = duck * send_level * beat_lift;
    }
  }
  float rate;
  if (chain2) {
    // In chain 2 the wet level falls about fifteen times faster than it rises.
    rate = target < wet_gain ? 0.008f : 0.00055f;
  } else {
    // Otherwise it moves fast while the wet level is still near zero, or while the voice sings and
    // the target is falling.
    rate = (wet_gain < 0.05f || (g >= 0.002f && target < wet_gain)) ? 0.006f : 0.0003f;
  }
  one_pole(wet_gain, target, rate);
  // Snaps to exactly zero instead of decaying forever once the target is silence.
  if (wet_gain < 0.0002f && target == 0.0f) wet_gain = 0.0f;
  const float wet = wet_gain;

  // 2. Send conditioning: the room hears the voice only while it sings.
  float gate;
  if (s.gate_closed) {
    gate = 0.0f;
  } else if (h > 0.005f) {
    // With a beat, the gate opens as g goes from 0.0007 to 0.0019, so g = 0.0013 gives 0.5.
    // Without a beat it needs a louder voice.
    gate = clampf((g - 0.0007f) / 0.0012f, 0.0f, 1.0f);
  } else {
    gate = clampf((g - 0.0016f) / 0.002f, 0.0f, 1.0f);
  }
  // Peaks well above the expected level for this voice level are pulled back. A ratio of 4 gives
  // 0.5, which is clamped to 0.7.
  const float peak_ratio = std::max(std::fabs(left), std::fabs(right)) / (6.5f * g + 0.14f);
  const float send_limit =
      peak_ratio > 1.0f ? clampf(1.0f / std::sqrt(peak_ratio), 0.7f, 1.0f) : 1.0f;

  float wet_l = aux_left * 0.085f * gate + left * gate * send_limit;
  float wet_r = aux_right * 0.085f * gate + right * gate * send_limit;
  send_lowpass.process(wet_l, wet_r);
  send_highpass.process(wet_l, wet_r);
  send_cut_1.process(wet_l, wet_r);
  send_cut_2.process(wet_l, wet_r);
  send_cut_3.process(wet_l, wet_r);
  // Chain 2 low-passes the send. The other chains low-pass the tail after the network instead.
  if (chain2) tail_lowpass.process(wet_l, wet_r);

  // 3. Echo.
  const EchoResult echo = run_echo(wet_l, wet_r, g, beat_lift, paused);

  // 4. Predelay.
  float pd = s.pd_target;
  // A change within 32 samples glides at no more than 0.002 samples per sample while the voice
  // sings; larger changes jump at once.
  if (g >= 0.015f && std::fabs(pd - predelay_time) <= 32.0f) {
    pd = predelay_time + clampf((pd - predelay_time) * 0.00002f, -0.002f, 0.002f);
  }
  predelay_time = pd;
  // The room scale follows the predelay: 1152 samples gives 1, clamped to 0.75–1.35.
  const float sc = clampf(pd / 1152.0f, 0.75f, 1.35f);

  // 5. Reflection taps.
  const Reflections r = read_reflections(pd, sc);

  // 6. Predelay write; the echo also feeds the room when the reverb is on.
  const bool active = s.reverb_on && !paused;
  // The echo feeds the room only while reverb is enabled and the echo is active, at 12 % of its
  // send.
  const float feed = s.reverb_enabled && echo.active ? echo.send * 0.12f : 0.0f;
  const float boost = s.boost;
  predelay_l.push(active ? boost * (wet_l + (0.65f * echo.left + 0.35f * echo.right) * feed)
                          : 0.0f);
  predelay_r.push(active ? boost * (wet_r + (0.35f * echo.left + 0.65f * echo.right) * feed)
                          : 0.0f);

  // 7. Input diffusion.
  const float in_l = 0.52f * r.early_l + 0.48f * r.direct_l;
  const float in_r = 0.48f * r.direct_r + 0.52f * r.early_r;
  float tail_l;
  float tail_r;
  run_reverb_network(in_l, in_r, tail_l, tail_r);
  if (!chain2) {
    tail_lowpass.process(tail_l, tail_r);
  }

  // 10. Mid/side return.
  const float mid_gain = s.mid_gain;
  const float high_gain = s.high_gain;
  float mid = (tail_l + tail_r) * 0.5f * mid_gain;
  float side = (tail_l - tail_r) * 0.5f * mid_gain;
  mid_side_highpass.process(mid, side);
  mid *= s.mid_scale;
  // In chain 2 the width ranges from 1.04 while singing up to 1.04 + 0.42·1.2 ≈ 1.544 when the
  // voice is silent and the wet level is high.
  float width = 1.38f;
  if (chain2) {
    // Wider between phrases.
    width = 1.04f + 0.42f * clampf((1.0f - clampf(16.0f * g, 0.0f, 1.0f)) *
                                       clampf(wet / 0.38f, 0.0f, 1.2f),
                                   0.0f, 1.2f);
  }
  side *= width;

  // 11. Reverse swell, one ramp per beat.
  beat_phase += s.beat_step;
  beat_phase -= std::floor(beat_phase);
  float swell = 1.0f;
  if (s.reverse) {
    const float m = s.swell_m;
    // With m = 0.72 the swell ramps from 0.28 at the start of a beat to 0.28 + 1.188 = 1.468 at
    // its end.
    swell = 1.0f - m + m * std::pow(beat_phase, 2.6f) * 1.65f;
  }

  // 12. Short reverb.
  float short_out_l = 0.0f;
  float short_out_r = 0.0f;
  // Skipped entirely when off or inactive, so the short room's state does not advance then.
  if (s.short_on && active) {
    float e_l;
    float e_r;
    run_short_reverb(r.late_l, r.late_r, e_l, e_r);

    const float e4 = beat_lift * duck * swell * s.short_rn * s.short_vn;
    const float gs = e4 * s.short_level;
    float m2 = (e_l + e_r) * 0.5f;
    float s2 = (e_l - e_r) * 0.5f;
    short_mid_side_highpass.process(m2, s2);
    short_out_l = gs * (0.3f * m2 + 1.15f * s2);
    short_out_r = gs * (0.3f * m2 - 1.15f * s2);
  }

  // 13. Side reflections.
  const bool open = !paused && s.open_base;
  float reflect_gain = 0.0f;
  if (open) {
    const float w = s.reflect_w;
    // Outside chain 2, reflections are much louder while a beat plays (1.48 against 0.22).
    reflect_gain = chain2 ? duck * w * 0.14f
                          : duck * w * beat_lift * (h > 0.005f ? 1.48f : 0.22f);
  }
  const float reflections = (r.side_a - r.side_b) * 0.5f * reflect_gain;

  // 14. Dry level: the voice dips by up to 5 % when the rooms are on.
  const float return_scale = s.return_scale;
  const float dry = open && !chain2 ? s.dry_open : 1.0f;

  // 15. Output.
  const float out_l = left * dry + (mid + high_gain * side) * wet * swell * return_scale +
                      short_out_l + reflections + echo.left * echo.gain;
  const float out_r = right * dry + (mid - high_gain * side) * wet * swell * return_scale +
                      short_out_r - reflections + echo.right * echo.gain;
  return {out_l, out_r};
}

}  // namespace korvex
