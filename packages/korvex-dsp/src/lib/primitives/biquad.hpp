// Second-order IIR section in transposed direct form II with the audio-EQ
// cookbook designs. Coefficients are stored divided by a0.
#pragma once

#include "primitives/lanes.hpp"

namespace korvex {

struct Biquad {
  float b0 = 1.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  float a1 = 0.0f;
  float a2 = 0.0f;
  float z1 = 0.0f;
  float z2 = 0.0f;

  float process(float x) {
    const float y = b0 * x + z1;
    z1 = z2 + b1 * x - a1 * y;
    z2 = b2 * x - a2 * y;
    return y;
  }

  // Zero state, coefficients kept.
  void clear() { z1 = z2 = 0.0f; }

  // Designs at the engine rate. They replace the coefficients only; the
  // state words run on so a retune between blocks does not reset the filter.
  void set_peaking(float freq_hz, float q, float gain_db);
  void set_lowpass(float freq_hz, float q);
  void set_highpass(float freq_hz, float q);
  void set_bandpass(float freq_hz, float q);  // 0 dB peak gain
  void set_highshelf(float freq_hz, float gain_db);  // shelf slope 1

  // Fresh sections with zero state.
  static Biquad peaking(float freq_hz, float q, float gain_db);
  static Biquad lowpass(float freq_hz, float q);
  static Biquad highpass(float freq_hz, float q);
  static Biquad bandpass(float freq_hz, float q);
  static Biquad highshelf(float sample_rate, float freq_hz, float gain_db);
};

// Two sections run side by side, lane 0 and lane 1: the two channels of a
// stereo pair, or two filters on one sample. Each lane computes exactly what
// Biquad::process computes, one two-lane operation doing the work of two.
struct BiquadPair {
#if defined(KORVEX_HAVE_LANES)
  using Values = Lanes2;
#else
  struct Values {
    float v[2];
    float operator[](int i) const { return v[i]; }
  };
#endif
  Values b0{1.0f, 1.0f}, b1{}, b2{}, a1{}, a2{}, z1{}, z2{};

  BiquadPair() = default;
  // Both lanes start as copies of one section (coefficients and state).
  explicit BiquadPair(const Biquad& both) : BiquadPair(both, both) {}
  BiquadPair(const Biquad& lane0, const Biquad& lane1) {
    set(lane0, lane1);
    z1 = Values{lane0.z1, lane1.z1};
    z2 = Values{lane0.z2, lane1.z2};
  }

  // New coefficients for both lanes; the states run on.
  void set(const Biquad& lane0, const Biquad& lane1) {
    b0 = Values{lane0.b0, lane1.b0};
    b1 = Values{lane0.b1, lane1.b1};
    b2 = Values{lane0.b2, lane1.b2};
    a1 = Values{lane0.a1, lane1.a1};
    a2 = Values{lane0.a2, lane1.a2};
  }
  void set(const Biquad& both) { set(both, both); }

  // Zero state in both lanes, coefficients kept.
  void clear() { z1 = z2 = Values{0.0f, 0.0f}; }

  // Lane i as a single section, coefficients and state.
  Biquad lane(int i) const { return {b0[i], b1[i], b2[i], a1[i], a2[i], z1[i], z2[i]}; }

  void process(float& x0, float& x1) {
#if defined(KORVEX_HAVE_LANES)
    const Lanes2 x = {x0, x1};
    const Lanes2 y = b0 * x + z1;
    z1 = z2 + b1 * x - a1 * y;
    z2 = b2 * x - a2 * y;
    x0 = y[0];
    x1 = y[1];
#else
    Biquad l = lane(0), r = lane(1);
    x0 = l.process(x0);
    x1 = r.process(x1);
    *this = BiquadPair(l, r);
#endif
  }
};

}  // namespace korvex
