// Second-order IIR section in transposed direct form II with the audio-EQ
// cookbook designs. Coefficients are stored divided by a0.
#pragma once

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

}  // namespace korvex
