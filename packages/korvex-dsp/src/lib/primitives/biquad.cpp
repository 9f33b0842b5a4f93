/*
 * Designs second-order filter coefficients from a frequency, a Q and a gain in dB. Each design
 * takes the cosine and sine of the normalised angle and hands six raw coefficients to store, which
 * divides them by a0. The set_ methods use kSampleRate; the static factories build a fresh Biquad,
 * and highshelf alone takes its own rate.
 */
#include "primitives/biquad.hpp"

#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

struct Angle {
  float c;
  float s;
};

// w0 is 2π·f/rate; 12000 Hz at a rate of 48000 gives π/2, so cos 0 and sin 1.
Angle angle(float freq_hz, float rate) {
  const float w0 = kTwoPi * freq_hz / rate;
  return {std::cos(w0), std::sin(w0)};
}

// Division rather than a reciprocal product keeps b0 exactly 1 when the
// numerator equals a0 (0 dB peaking and shelf designs).
void store(Biquad& f, float b0, float b1, float b2, float a0, float a1, float a2) {
  // a0 is not stored: dividing by it lets the stored terms assume a leading denominator
  // coefficient of 1.
  f.b0 = b0 / a0;
  f.b1 = b1 / a0;
  f.b2 = b2 / a0;
  f.a1 = a1 / a0;
  f.a2 = a2 / a0;
}

// alpha is sin(w0)/√2, a fixed Q of about 0.707. Summing the coefficients gives unity gain at DC
// and a gain of a² at Nyquist.
void design_highshelf(Biquad& f, float rate, float freq_hz, float gain_db) {
  const Angle w = angle(freq_hz, rate);
  const float a = db_to_filter_amp(gain_db);
  const float alpha = w.s / 2.0f * std::sqrt(2.0f);
  const float two_sqrt_a_alpha = 2.0f * std::sqrt(a) * alpha;
  const float ap1 = a + 1.0f;
  const float am1 = a - 1.0f;
  store(f,
        a * (ap1 + am1 * w.c + two_sqrt_a_alpha),
        -2.0f * a * (am1 + ap1 * w.c),
        a * (ap1 + am1 * w.c - two_sqrt_a_alpha),
        ap1 - am1 * w.c + two_sqrt_a_alpha,
        2.0f * (am1 - ap1 * w.c),
        ap1 - am1 * w.c - two_sqrt_a_alpha);
}

}  // namespace

// At w0 the response is a², and it is 1 at DC.
void Biquad::set_peaking(float freq_hz, float q, float gain_db) {
  const Angle w = angle(freq_hz, kSampleRate);
  const float a = db_to_filter_amp(gain_db);
  const float alpha = w.s / (2.0f * q);
  store(*this, 1.0f + alpha * a, -2.0f * w.c, 1.0f - alpha * a,
        1.0f + alpha / a, -2.0f * w.c, 1.0f - alpha / a);
}

// At DC the coefficients sum to 2−2cos(w0) over 2−2cos(w0): unity gain.
void Biquad::set_lowpass(float freq_hz, float q) {
  const Angle w = angle(freq_hz, kSampleRate);
  const float alpha = w.s / (2.0f * q);
  const float b = (1.0f - w.c) / 2.0f;
  store(*this, b, 1.0f - w.c, b, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

// At Nyquist both the numerator and the denominator come to 2+2cos(w0), so the passband gain is
// unity.
void Biquad::set_highpass(float freq_hz, float q) {
  const Angle w = angle(freq_hz, kSampleRate);
  const float alpha = w.s / (2.0f * q);
  const float b = (1.0f + w.c) / 2.0f;
  store(*this, b, -(1.0f + w.c), b, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

// Zero at DC and Nyquist, and a gain of exactly 1 at w0 for any Q.
void Biquad::set_bandpass(float freq_hz, float q) {
  const Angle w = angle(freq_hz, kSampleRate);
  const float alpha = w.s / (2.0f * q);
  store(*this, alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

void Biquad::set_highshelf(float freq_hz, float gain_db) {
  design_highshelf(*this, kSampleRate, freq_hz, gain_db);
}

Biquad Biquad::peaking(float freq_hz, float q, float gain_db) {
  Biquad f;
  f.set_peaking(freq_hz, q, gain_db);
  return f;
}

Biquad Biquad::lowpass(float freq_hz, float q) {
  Biquad f;
  f.set_lowpass(freq_hz, q);
  return f;
}

Biquad Biquad::highpass(float freq_hz, float q) {
  Biquad f;
  f.set_highpass(freq_hz, q);
  return f;
}

Biquad Biquad::bandpass(float freq_hz, float q) {
  Biquad f;
  f.set_bandpass(freq_hz, q);
  return f;
}

Biquad Biquad::highshelf(float sample_rate, float freq_hz, float gain_db) {
  Biquad f;
  design_highshelf(f, sample_rate, freq_hz, gain_db);
  return f;
}

}  // namespace korvex
