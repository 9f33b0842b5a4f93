// The stage's tempo-synced echo: two crossed lines with filtered,
// soft-limited repeats, and the DJ modes that move or pan the taps.
#include <algorithm>
#include <cmath>

#include "primitives/dsp_math.hpp"
#include "stage/spatial_processor.hpp"
#include "primitives/sample_rate.hpp"

namespace korvex {

namespace {

// Soft limit on the echo repeats: x / sqrt(0.14·x² + 1).
inline float repeat_limit(float x) { return x / std::sqrt(0.14f * x * x + 1.0f); }

}  // namespace

SpatialProcessor::EchoResult SpatialProcessor::run_echo(float wet_l, float wet_r, float g,
                                                        float beat_lift, bool paused) {
  const Setup& s = setup_;
  float division = s.division;
  float target = s.echo_target;
  if (s.accel) {
    // The accelerating echo steps its division with the oscillator.
    const float phi = echo_lfo_phase;
    division = phi < 0.25f ? 1.0f : phi < 0.5f ? 0.5f : phi < 0.75f ? 0.375f : 0.25f;
    const float base = std::max(60.0f / s.tempo * division * kSampleRate, 2400.0f);
    target = s.slapback ? 4080.0f : std::min(base, 47360.0f);
  }
  // Small tempo changes glide while the voice sings; large ones jump.
  if (g >= 0.015f && std::fabs(target - echo_time) <= 32.0f) {
    target = echo_time + clampf((target - echo_time) * 0.00002f, -0.002f, 0.002f);
  }
  echo_time = target;

  echo_lfo_phase += s.lfo_step;
  echo_lfo_phase -= std::floor(echo_lfo_phase);
  // The oscillator only moves the taps and the pan of the DJ modes.
  const float sw = (s.moving || s.pingpong) ? std::sin(kTwoPi * echo_lfo_phase) : 0.0f;
  const float wobble = s.moving ? kSamplesPerMs * sw : 0.0f;  // ±1 ms

  float left_base = echo_time;
  if (!s.slapback) {
    if (s.pingpong) {
      left_base = (division <= 0.5f ? 1.333333f : 1.5f) * echo_time;
    } else if (s.delay_ping_pong) {
      left_base = 1.06f * echo_time;
    }
  }
  const float delay_r = clampf(echo_time + 0.85f * wobble, 1800.0f, 95992.0f);
  const float delay_l = clampf(left_base - wobble, 1800.0f, 95992.0f);

  EchoResult out;
  out.send = s.echo_send;
  out.active = s.echo_active && !paused;

  if (s.echo_runs_idle || out.active) {
    const float tap_l = echo_l.read_frac(delay_l);
    const float tap_r = echo_r.read_frac(delay_r);

    const float fb = s.echo_fb;
    float f_l = tap_l * fb;
    float f_r = tap_r * fb;
    echo_highpass.process(f_l, f_r);
    echo_lowpass.process(f_l, f_r);

    // Each line is fed by the other's repeat, so repeats cross sides.
    echo_l.push(out.active ? wet_l * s.echo_in_l + repeat_limit(f_r) : 0.0f);
    echo_r.push(out.active ? wet_r * s.echo_in_r + repeat_limit(f_l) : 0.0f);

    const float pan = s.plain ? 0.0f : 0.78f * sw;
    const float a_l = (1.0f + pan) * tap_l;
    const float a_r = (1.0f - pan) * tap_r;
    const float mid = echo_mid_highpass.process((a_l + a_r) * 0.5f);
    const float side = (a_l - a_r) * 0.5f * 1.12f;
    out.left = side + 0.45f * mid;
    out.right = 0.45f * mid - side;
  }

  if (out.active && s.echo_gain_on) {
    if (s.pk) {
      out.gain = s.echo_pk_gain;
    } else {
      float duck = 1.0f;
      if (s.echo_auto_duck) duck = clampf(1.0f - g * s.echo_duck_k, 0.22f, 0.85f);
      out.gain = s.echo_mode_gain * beat_lift * s.echo_send * duck;
    }
  }
  return out;
}

}  // namespace korvex
