#include "stage/spatial_processor.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "primitives/dsp_math.hpp"

namespace korvex {

namespace {

constexpr std::array<std::size_t, 8> kCombLengthsL = {1597, 1759, 1913, 2081,
                                                      2239, 2399, 2557, 2719};
constexpr std::array<std::size_t, 8> kCombLengthsR = {1601, 1753, 1931, 2069,
                                                      2243, 2393, 2579, 2713};
constexpr std::array<std::size_t, 4> kDiffuserLengthsL = {557, 439, 347, 223};
constexpr std::array<std::size_t, 4> kDiffuserLengthsR = {541, 457, 331, 239};
constexpr std::array<std::size_t, 4> kShortLengthsL = {1117, 1279, 1439, 1597};
constexpr std::array<std::size_t, 4> kShortLengthsR = {1123, 1277, 1433, 1601};
constexpr std::size_t kShortDiffLengthL = 263;
constexpr std::size_t kShortDiffLengthR = 277;

bool contains(const std::string& text, std::string_view part) {
  return std::string_view(text).find(part) != std::string_view::npos;
}

// Shared by reverb and echo: fast songs are timed in half time.
float stage_tempo(float bpm) {
  const float p = clampf(bpm, 40.0f, 200.0f);
  return p > 144.0f ? p * 0.5f : p;
}

// Beats per repeat; any text not listed (including "1/8") is an eighth.
float division_beats(const std::string& div) {
  const std::string_view d(div);
  if (d == "1/2") return 2.0f;
  if (d == "1/4") return 1.0f;
  if (d == "1/4D") return 1.5f;
  if (d == "1/2T") return 1.333333f;
  if (d == "1/8D") return 0.75f;
  if (d == "1/4T") return 0.666667f;
  if (d == "1/8T") return 0.333333f;
  if (d == "1/16") return 0.25f;
  return 0.5f;
}

struct EchoModes {
  bool slapback = false;
  bool pingpong = false;
  bool moving = false;
  bool accel = false;
};

EchoModes echo_modes(const DspParams& p) {
  EchoModes m;
  if (!p.dj_fx_vocal) return m;
  const std::string& t = p.dj_fx_mode;
  m.slapback = contains(t, "Slapback");
  m.pingpong = contains(t, "Ping-Pong");
  m.accel = contains(t, "Accel");
  m.moving = contains(t, "Up-Down") || contains(t, "Ramp") || contains(t, "Melodic") ||
             contains(t, "Riser") || m.accel;
  return m;
}

// All-pass style stage: reads the old value, writes the new one in its place.
inline float& cell(std::vector<float>& line, std::uint64_t pos) {
  return line[static_cast<std::size_t>(pos % line.size())];
}

// Soft limit on the echo repeats: x / sqrt(0.14·x² + 1).
inline float repeat_limit(float x) { return x / std::sqrt(0.14f * x * x + 1.0f); }

// Linear interpolation d samples back from pos on a ring of length n.
inline float ring_tap(const std::vector<float>& line, std::uint64_t pos, float d) {
  const float n = static_cast<float>(line.size());
  float at = std::fmod(n + static_cast<float>(pos) - d, n);
  // Clamps let a NaN time through; never let it turn into an index.
  if (!(at >= 0.0f)) at = 0.0f;
  const std::size_t i = static_cast<std::size_t>(at);
  const std::size_t j = i + 1 == line.size() ? 0 : i + 1;
  const float frac = at - static_cast<float>(i);
  return (1.0f - frac) * line[i] + frac * line[j];
}

}  // namespace

SpatialProcessor::SpatialProcessor()
    : predelay_l(kPredelayLength, 0.0f),
      predelay_r(kPredelayLength, 0.0f),
      short_diff_l(kShortDiffLengthL, 0.0f),
      short_diff_r(kShortDiffLengthR, 0.0f),
      echo_l(kEchoLength, 0.0f),
      echo_r(kEchoLength, 0.0f) {
  for (std::size_t k = 0; k < 8; ++k) {
    comb_l[k].assign(kCombLengthsL[k], 0.0f);
    comb_r[k].assign(kCombLengthsR[k], 0.0f);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    diffuser_l[k].assign(kDiffuserLengthsL[k], 0.0f);
    diffuser_r[k].assign(kDiffuserLengthsR[k], 0.0f);
    short_l[k].assign(kShortLengthsL[k], 0.0f);
    short_r[k].assign(kShortLengthsR[k], 0.0f);
  }
  for (std::size_t c = 0; c < 2; ++c) {
    send_lowpass[c] = Biquad::lowpass(4600.0f, 0.707f);
    send_highpass[c] = Biquad::highpass(210.0f, 0.65f);
    send_cut_1[c] = Biquad::peaking(530.0f, 0.75f, -7.8f);
    send_cut_2[c] = Biquad::peaking(660.0f, 0.8f, -7.8f);
    send_cut_3[c] = Biquad::peaking(2500.0f, 0.75f, -7.8f);
    tail_lowpass[c] = Biquad::lowpass(4100.0f, 0.707f);
    echo_highpass[c] = Biquad::highpass(240.0f, 0.707f);
    echo_lowpass[c] = Biquad::lowpass(5200.0f, 0.707f);
  }
  mid_highpass = Biquad::highpass(350.0f, 0.707f);
  side_highpass = Biquad::highpass(195.0f, 0.707f);
  short_mid_highpass = Biquad::highpass(360.0f, 0.707f);
  short_side_highpass = Biquad::highpass(195.0f, 0.707f);
  echo_mid_highpass = Biquad::highpass(280.0f, 0.707f);
}

void SpatialProcessor::update_filters(const DspParams& params) {
  const bool chain2 = params.audio_chain_mode == 2;
  for (std::size_t c = 0; c < 2; ++c) {
    if (chain2) {
      send_lowpass[c].set_lowpass(3450.0f, 0.707f);
      send_cut_1[c].set_peaking(530.0f, 0.7f, -6.5f);
      send_cut_2[c].set_peaking(920.0f, 0.65f, -7.8f);
      send_cut_3[c].set_peaking(1850.0f, 0.7f, -5.2f);
      tail_lowpass[c].set_lowpass(3250.0f, 0.707f);
    } else {
      send_lowpass[c].set_lowpass(4600.0f, 0.707f);
      send_cut_1[c].set_peaking(530.0f, 0.75f, -7.8f);
      send_cut_2[c].set_peaking(660.0f, 0.8f, -7.8f);
      send_cut_3[c].set_peaking(2500.0f, 0.75f, -7.8f);
      tail_lowpass[c].set_lowpass(4100.0f, 0.707f);
    }
  }

  const float hp_hz = clampf(params.delay_hp_hz, 210.0f, 1000.0f);
  const bool sweep = params.dj_fx_vocal &&
                     (contains(params.dj_fx_mode, "Up-Down") ||
                      contains(params.dj_fx_mode, "Ramp") || contains(params.dj_fx_mode, "Riser"));
  // The sweep follows the echo oscillator, sampled once per block.
  const float lp_hz =
      sweep ? clampf(2200.0f + 1450.0f * std::sin(kTwoPi * echo_lfo_phase), 750.0f, 4800.0f)
            : std::min(clampf(params.delay_lp_hz, 1400.0f, 6200.0f),
                       clampf(params.autodj_filter_cutoff_hz, 400.0f, 18000.0f));
  for (std::size_t c = 0; c < 2; ++c) {
    echo_highpass[c].set_highpass(hp_hz, 0.707f);
    echo_lowpass[c].set_lowpass(lp_hz, 0.707f);
  }
}

float SpatialProcessor::predelay_tap_l(float delay) const {
  return ring_tap(predelay_l, predelay_pos, clampf(delay, 2.0f, 16380.0f));
}

float SpatialProcessor::predelay_tap_r(float delay) const {
  return ring_tap(predelay_r, predelay_pos, clampf(delay, 2.0f, 16380.0f));
}

SpatialProcessor::EchoResult SpatialProcessor::run_echo(const DspParams& params, float wet_l,
                                                        float wet_r, float g, float beat_lift,
                                                        bool paused) {
  const EchoModes m = echo_modes(params);
  const bool plain = !m.moving && !m.pingpong;
  const bool any_mode = m.moving || m.pingpong || m.slapback;
  const float tempo = stage_tempo(params.bpm);

  float division;
  if (m.accel) {
    const float phi = echo_lfo_phase;
    division = phi < 0.25f ? 1.0f : phi < 0.5f ? 0.5f : phi < 0.75f ? 0.375f : 0.25f;
  } else {
    division = division_beats(params.delay_note_div);
  }

  float amount = std::max(params.tc_delay_level, 0.0f);
  if (params.delay_mix > 0.005f) {
    amount = std::max(std::min(params.delay_mix / 0.14f, 1.4f) * std::min(amount, 1.2f), 0.0f);
  }
  float send = std::min(amount, 1.0f);
  if (!plain || m.slapback) send = std::max(send, 0.72f);

  const float base = std::max(60.0f / tempo * division * 48000.0f, 2400.0f);
  float target = m.slapback ? 4080.0f : std::min(base, 47360.0f);
  // Small tempo changes glide while the voice sings; large ones jump.
  if (g >= 0.015f && std::fabs(target - echo_time) <= 32.0f) {
    target = echo_time + clampf((target - echo_time) * 0.00002f, -0.002f, 0.002f);
  }
  echo_time = target;

  echo_lfo_phase += clampf(tempo / 120.0f, 0.35f, 1.25f) / 48000.0f;
  echo_lfo_phase -= std::floor(echo_lfo_phase);
  const float sw = std::sin(kTwoPi * echo_lfo_phase);
  const float wobble = m.moving ? 48.0f * sw : 0.0f;

  float left_base = echo_time;
  if (!m.slapback) {
    if (m.pingpong) {
      left_base = (division <= 0.5f ? 1.333333f : 1.5f) * echo_time;
    } else if (params.delay_ping_pong) {
      left_base = 1.06f * echo_time;
    }
  }
  const float delay_r = clampf(echo_time + 0.85f * wobble, 1800.0f, 95992.0f);
  const float delay_l = clampf(left_base - wobble, 1800.0f, 95992.0f);

  EchoResult out;
  out.send = send;
  out.active = (any_mode || (send > 0.01f && params.delay_enabled)) &&
               !params.tc_mute_all_sends && !paused;

  if (params.audio_chain_mode <= 1 || out.active) {
    const float tap_l = ring_tap(echo_l, echo_pos, delay_l);
    const float tap_r = ring_tap(echo_r, echo_pos, delay_r);

    const float fb = m.slapback ? 0.2f
                     : plain    ? clampf(params.delay_feedback, 0.04f, 0.14f)
                                : clampf(params.delay_feedback, 0.48f, 0.78f);
    const float f_l = echo_lowpass[0].process(echo_highpass[0].process(tap_l * fb));
    const float f_r = echo_lowpass[1].process(echo_highpass[1].process(tap_r * fb));

    // Each line is fed by the other's repeat, so repeats cross sides.
    echo_l[echo_pos] = out.active ? wet_l * (plain ? 0.58f : 0.76f) + repeat_limit(f_r) : 0.0f;
    echo_r[echo_pos] = out.active ? wet_r * (plain ? 0.54f : 0.42f) + repeat_limit(f_l) : 0.0f;
    echo_pos = (echo_pos + 1) % kEchoLength;

    const float pan = plain ? 0.0f : 0.78f * sw;
    const float a_l = (1.0f + pan) * tap_l;
    const float a_r = (1.0f - pan) * tap_r;
    const float mid = echo_mid_highpass.process((a_l + a_r) * 0.5f);
    const float side = (a_l - a_r) * 0.5f * 1.12f;
    out.left = side + 0.45f * mid;
    out.right = 0.45f * mid - side;
  }

  if (out.active && (any_mode || params.reverb_enabled)) {
    if (params.pk_mode_ducking) {
      out.gain = params.audio_chain_mode <= 1 ? 0.04f * send : 0.0f;
    } else {
      float duck = 1.0f;
      if (params.delay_auto_duck) {
        const float sens = clampf(params.delay_auto_sens, 0.15f, 1.0f);
        duck = clampf(1.0f - g * (sens * 1.8f + 1.6f), 0.22f, 0.85f);
      }
      out.gain = (any_mode ? 0.45f : 0.055f) * beat_lift * send * duck;
    }
  }
  return out;
}

std::pair<float, float> SpatialProcessor::process(const DspParams& params, float left,
                                                  float right, float voice_level,
                                                  float beat_level) {
  return process_with_stage_cohesion(params, left, right, 0.0f, 0.0f, voice_level, beat_level);
}

std::pair<float, float> SpatialProcessor::process_with_stage_cohesion(
    const DspParams& params, float left, float right, float aux_left, float aux_right,
    float voice_level, float beat_level) {
  const bool chain2 = params.audio_chain_mode == 2;
  const bool pk = params.pk_mode_ducking;
  const bool mute = params.tc_mute_all_sends;
  const float g = voice_level;
  const float h = beat_level;
  const float tempo = stage_tempo(params.bpm);
  const bool dj = params.dj_fx_vocal;

  // 1. Send level and stage cohesion.
  const float dj_factor =
      dj && (contains(params.dj_fx_mode, "Shimmer") || contains(params.dj_fx_mode, "Chorus"))
          ? 1.25f
          : 1.0f;
  const float reverb_norm = std::max(params.reverb_volume / 0.58f, 0.0f);
  const float send_level =
      clampf(dj_factor * params.tc_vang_dai_level * std::min(reverb_norm, 1.65f), 0.0f, 1.45f);

  const float duck_base = chain2 ? 1.16f : 1.0f;
  const float duck_k = chain2 ? 4.8f : 0.55f;
  const float duck_floor = chain2 ? 0.56f : 0.78f;
  const float duck = std::min(duck_base, std::max(duck_base - duck_k * g, duck_floor));

  const float beat_lift =
      h < 0.005f ? 1.0f : 0.92f + 0.14f * clampf((h - 0.005f) / 0.155f, 0.0f, 1.0f);
  const bool paused = params.auto_mute_reverb_on_pause && h < 0.0012f;

  float target = 0.0f;
  if (params.reverb_enabled && !paused && !mute) {
    if (pk) {
      target = params.audio_chain_mode <= 1 ? send_level * 0.12f : 0.0f;
    } else {
      target = duck * send_level * beat_lift;
    }
  }
  float rate;
  if (chain2) {
    rate = target < wet_gain ? 0.008f : 0.00055f;
  } else {
    rate = (wet_gain < 0.05f || (g >= 0.002f && target < wet_gain)) ? 0.006f : 0.0003f;
  }
  wet_gain += (target - wet_gain) * rate;
  if (wet_gain < 0.0002f && target == 0.0f) wet_gain = 0.0f;
  const float wet = wet_gain;

  // 2. Send conditioning: the room hears the voice only while it sings.
  float gate;
  if (params.audio_chain_mode >= 2 && pk) {
    gate = 0.0f;
  } else if (h > 0.005f) {
    gate = clampf((g - 0.0007f) / 0.0012f, 0.0f, 1.0f);
  } else {
    gate = clampf((g - 0.0016f) / 0.002f, 0.0f, 1.0f);
  }
  const float peak_ratio = std::max(std::fabs(left), std::fabs(right)) / (6.5f * g + 0.14f);
  const float send_limit =
      peak_ratio > 1.0f ? clampf(1.0f / std::sqrt(peak_ratio), 0.7f, 1.0f) : 1.0f;

  float wet_l = aux_left * 0.085f * gate + left * gate * send_limit;
  float wet_r = aux_right * 0.085f * gate + right * gate * send_limit;
  wet_l = send_cut_3[0].process(send_cut_2[0].process(
      send_cut_1[0].process(send_highpass[0].process(send_lowpass[0].process(wet_l)))));
  wet_r = send_cut_3[1].process(send_cut_2[1].process(
      send_cut_1[1].process(send_highpass[1].process(send_lowpass[1].process(wet_r)))));
  if (chain2) {
    wet_l = tail_lowpass[0].process(wet_l);
    wet_r = tail_lowpass[1].process(wet_r);
  }

  // 3. Echo.
  const EchoResult echo = run_echo(params, wet_l, wet_r, g, beat_lift, paused);

  // 4. Predelay.
  float ms = params.reverb_predelay_ms > 60.0f ? 20.0f + 0.18f * (params.reverb_predelay_ms - 60.0f)
                                               : clampf(params.reverb_predelay_ms, 8.0f, 48.0f);
  if (params.reverb_bpm_sync) ms *= clampf(96.0f / tempo, 0.82f, 1.18f);
  float pd = clampf(ms * 48.0f, 384.0f, 2400.0f);
  if (g >= 0.015f && std::fabs(pd - predelay_time) <= 32.0f) {
    pd = predelay_time + clampf((pd - predelay_time) * 0.00002f, -0.002f, 0.002f);
  }
  predelay_time = pd;
  const float sc = clampf(pd / 1152.0f, 0.75f, 1.35f);

  // 5. Reflection taps, all read before this sample is written.
  const float early_l = 0.34f * predelay_tap_l(pd + 163.0f * sc) +
                        0.24f * predelay_tap_r(pd + 431.0f * sc) +
                        0.16f * predelay_tap_l(pd + 859.0f * sc) +
                        0.11f * predelay_tap_r(pd + 1483.0f * sc);
  const float early_r = 0.34f * predelay_tap_r(pd + 229.0f * sc) +
                        0.24f * predelay_tap_l(pd + 523.0f * sc) +
                        0.16f * predelay_tap_r(pd + 977.0f * sc) +
                        0.11f * predelay_tap_l(pd + 1627.0f * sc);
  const float direct_l = predelay_tap_l(pd);
  const float direct_r = predelay_tap_r(pd + 43.0f);
  const float late_l = 0.32f * predelay_tap_l(547.0f * sc) + 0.22f * predelay_tap_r(1031.0f * sc) +
                       0.15f * predelay_tap_l(1663.0f * sc) + 0.10f * predelay_tap_r(2347.0f * sc);
  const float late_r = 0.32f * predelay_tap_r(631.0f * sc) + 0.22f * predelay_tap_l(1153.0f * sc) +
                       0.15f * predelay_tap_r(1811.0f * sc) + 0.10f * predelay_tap_l(2503.0f * sc);
  const float side_a = 0.56f * predelay_tap_l(547.0f * sc) + 0.34f * predelay_tap_r(1483.0f * sc) -
                       0.22f * predelay_tap_l(2111.0f * sc);
  const float side_b = 0.56f * predelay_tap_r(859.0f * sc) + 0.34f * predelay_tap_l(1811.0f * sc) -
                       0.22f * predelay_tap_r(2503.0f * sc);

  // 6. Predelay write; the echo also feeds the room when the reverb is on.
  const bool active = params.reverb_enabled && !paused && !mute;
  const float feed = params.reverb_enabled && echo.active ? echo.send * 0.12f : 0.0f;
  const float boost = chain2 ? 1.12f : 1.0f;
  predelay_l[predelay_pos] =
      active ? boost * (wet_l + (0.65f * echo.left + 0.35f * echo.right) * feed) : 0.0f;
  predelay_r[predelay_pos] =
      active ? boost * (wet_r + (0.35f * echo.left + 0.65f * echo.right) * feed) : 0.0f;
  predelay_pos = (predelay_pos + 1) % kPredelayLength;

  // 7. Input diffusion.
  const float in_l = 0.52f * early_l + 0.48f * direct_l;
  const float in_r = 0.48f * direct_r + 0.52f * early_r;
  float x_l;
  float x_r;
  {
    float& c2 = cell(diffuser_l[2], diffuser_pos[2]);
    const float old2 = c2;
    c2 = in_l + 0.55f * old2;
    const float out1 = old2 - 0.55f * in_l;
    float& c3 = cell(diffuser_l[3], diffuser_pos[3]);
    const float old3 = c3;
    c3 = out1 + 0.55f * old3;
    x_l = old3 - 0.55f * out1;
  }
  {
    float& c2 = cell(diffuser_r[2], diffuser_pos[2]);
    const float old2 = c2;
    c2 = in_r - 0.52f * old2;
    const float out1 = old2 + 0.52f * in_r;
    float& c3 = cell(diffuser_r[3], diffuser_pos[3]);
    const float old3 = c3;
    c3 = out1 - 0.52f * old3;
    x_r = old3 + 0.52f * out1;
  }
  ++diffuser_pos[2];
  ++diffuser_pos[3];

  // 8. Feedback delays.
  const float tempo_factor =
      params.reverb_bpm_sync ? clampf(84.0f / tempo, 0.88f, 1.08f) : 1.0f;
  const float size = clampf(params.reverb_room_size, 0.05f, 1.0f);
  const float fb = chain2 ? clampf(0.882f + 0.045f * tempo_factor * size, 0.80f, 0.918f)
                          : clampf(0.852f + 0.072f * tempo_factor * size, 0.74f, 0.906f);
  const float damp = clampf(clampf(params.reverb_damping, 0.0f, 1.0f) * 0.12f + 0.24f, 0.22f, 0.36f);

  float raw_sum_l = 0.0f;
  float raw_sum_r = 0.0f;
  float mean_l = 0.0f;
  float mean_r = 0.0f;
  for (std::size_t k = 0; k < 8; ++k) {
    const float raw_l = cell(comb_l[k], comb_pos[k]);
    const float raw_r = cell(comb_r[k], comb_pos[k]);
    comb_damp_l[k] = (1.0f - damp) * raw_l + damp * comb_damp_l[k];
    comb_damp_r[k] = (1.0f - damp) * raw_r + damp * comb_damp_r[k];
    raw_sum_l += raw_l;
    raw_sum_r += raw_r;
    mean_l += comb_damp_l[k];
    mean_r += comb_damp_r[k];
  }
  mean_l *= 0.125f;
  mean_r *= 0.125f;
  for (std::size_t k = 0; k < 8; ++k) {
    const float s = (k % 2 == 0) ? 0.24f : -0.24f;
    const float d_l = comb_damp_l[k];
    const float d_r = comb_damp_r[k];
    // Each path leaks a little towards its side's mean, spreading the modes.
    cell(comb_l[k], comb_pos[k]) = (x_l + s * x_r) * 0.165f + fb * (d_l + (mean_l - d_l) * 0.055f);
    cell(comb_r[k], comb_pos[k]) = (x_r - s * x_l) * 0.165f + fb * (d_r + (mean_r - d_r) * 0.055f);
    ++comb_pos[k];
  }

  // 9. Output diffusion.
  float tail_l;
  float tail_r;
  {
    float& c0 = cell(diffuser_l[0], diffuser_pos[0]);
    const float old0 = c0;
    c0 = raw_sum_l + 0.54f * old0;
    const float o1 = old0 - 0.54f * raw_sum_l;
    float& c1 = cell(diffuser_l[1], diffuser_pos[1]);
    const float old1 = c1;
    c1 = o1 + 0.54f * old1;
    tail_l = old1 - 0.54f * o1;
  }
  {
    float& c0 = cell(diffuser_r[0], diffuser_pos[0]);
    const float old0 = c0;
    c0 = raw_sum_r + 0.54f * old0;
    const float r1 = old0 - 0.54f * raw_sum_r;
    float& c1 = cell(diffuser_r[1], diffuser_pos[1]);
    const float old1 = c1;
    c1 = r1 - 0.52f * old1;
    tail_r = old1 + 0.52f * r1;
  }
  ++diffuser_pos[0];
  ++diffuser_pos[1];
  if (!chain2) {
    tail_l = tail_lowpass[0].process(tail_l);
    tail_r = tail_lowpass[1].process(tail_r);
  }

  // 10. Mid/side return.
  const float mid_gain = db_to_gain(clampf(params.reverb_mid_gain_db * 0.35f, -4.0f, 2.5f));
  const float high_gain = db_to_gain(clampf(params.reverb_high_gain_db * 0.35f, -3.0f, 3.0f));
  const float mid =
      mid_highpass.process((tail_l + tail_r) * 0.5f * mid_gain) * (chain2 ? 0.28f : 0.4f);
  float width = 1.38f;
  if (chain2) {
    // Wider between phrases.
    width = 1.04f + 0.42f * clampf((1.0f - clampf(16.0f * g, 0.0f, 1.0f)) *
                                       clampf(wet / 0.38f, 0.0f, 1.2f),
                                   0.0f, 1.2f);
  }
  const float side = side_highpass.process((tail_l - tail_r) * 0.5f * mid_gain) * width;

  // 11. Reverse swell, one ramp per beat.
  beat_phase += tempo / 60.0f / 48000.0f;
  beat_phase -= std::floor(beat_phase);
  float swell = 1.0f;
  const bool dj_reverse = dj && contains(params.dj_fx_mode, "Reverse");
  if (params.reverse_reverb_enabled || dj_reverse) {
    const float m = params.reverse_reverb_enabled ? params.reverse_reverb_mix
                                                  : std::max(params.reverse_reverb_mix, 0.72f);
    swell = 1.0f - m + m * std::pow(beat_phase, 2.6f) * 1.65f;
  }

  // 12. Short reverb.
  float short_out_l = 0.0f;
  float short_out_r = 0.0f;
  if (params.tc_vang_ngan_level > 0.005f && active) {
    const float at = clampf(tempo_factor * 0.38f, 0.28f, 0.44f);
    const float ua = (late_l + 0.22f * late_r) * 0.135f;
    const float va = (late_r - 0.22f * late_l) * 0.135f;
    const float ub = (late_l - 0.22f * late_r) * 0.135f;
    const float vb = (late_r + 0.22f * late_l) * 0.135f;
    float s_l = 0.0f;
    float s_r = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const bool pair_a = (k % 2 == 0);
      float& cl = cell(short_l[k], short_pos[k]);
      float& cr = cell(short_r[k], short_pos[k]);
      const float raw_l = cl;
      const float raw_r = cr;
      short_damp_l[k] = 0.58f * raw_l + 0.42f * short_damp_l[k];
      short_damp_r[k] = 0.58f * raw_r + 0.42f * short_damp_r[k];
      cl = (pair_a ? ua : ub) + at * short_damp_l[k];
      cr = (pair_a ? va : vb) + at * short_damp_r[k];
      ++short_pos[k];
      s_l += raw_l;
      s_r += raw_r;
    }
    float& dl = cell(short_diff_l, short_diff_pos);
    const float old_l = dl;
    dl = s_l + 0.55f * old_l;
    const float e_l = old_l - 0.55f * s_l;
    float& dr = cell(short_diff_r, short_diff_pos);
    const float old_r = dr;
    dr = s_r - 0.52f * old_r;
    const float e_r = old_r + 0.52f * s_r;
    ++short_diff_pos;

    const float e4 = beat_lift * duck * swell * std::min(reverb_norm, 1.5f) *
                     std::min(params.tc_vang_ngan_level, 1.2f);
    const float level = pk ? (params.audio_chain_mode <= 1 ? 0.05f : 0.0f)
                           : (chain2 ? 0.08f : 0.22f);
    const float gs = e4 * level;
    const float m2 = short_mid_highpass.process((e_l + e_r) * 0.5f);
    const float s2 = short_side_highpass.process((e_l - e_r) * 0.5f);
    short_out_l = gs * (0.3f * m2 + 1.15f * s2);
    short_out_r = gs * (0.3f * m2 - 1.15f * s2);
  }

  // 13. Side reflections.
  const bool open = !paused && !mute && params.reverb_enabled && !pk;
  float reflect_gain = 0.0f;
  if (open) {
    const float w = clampf(std::min(reverb_norm, 1.5f), 0.65f, 1.25f);
    reflect_gain = chain2 ? duck * w * 0.14f
                          : duck * w * beat_lift * (h > 0.005f ? 1.48f : 0.22f);
  }
  const float reflections = (side_a - side_b) * 0.5f * reflect_gain;

  // 14. Dry level: the voice dips by up to 5 % when the rooms are on.
  const float return_scale = chain2 ? 0.96f : 0.64f;
  float dry = 1.0f;
  if (open && !chain2) {
    dry = 1.0f - 0.24f * clampf(clampf(0.08f * send_level, 0.0f, 0.1f) +
                                    0.16f * clampf(params.tc_vang_ngan_level, 0.0f, 1.0f),
                                0.0f, 0.22f);
  }

  // 15. Output.
  const float out_l = left * dry + (mid + high_gain * side) * wet * swell * return_scale +
                      short_out_l + reflections + echo.left * echo.gain;
  const float out_r = right * dry + (mid - high_gain * side) * wet * swell * return_scale +
                      short_out_r - reflections + echo.right * echo.gain;
  return {out_l, out_r};
}

}  // namespace korvex
