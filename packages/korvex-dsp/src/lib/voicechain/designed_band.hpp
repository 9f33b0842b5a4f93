// A filter section that remembers the design it was last given, so the
// voicing logic can be checked (and debugged) by what it asked for rather
// than by reverse-engineering coefficients.
#pragma once

#include "primitives/biquad.hpp"

namespace korvex {

struct DesignedBand {
  Biquad filter;
  float freq_hz = 0.0f;
  float q = 0.0f;  // 0 for shelves (slope 1)
  float gain_db = 0.0f;

  void peaking(float f, float quality, float gain) {
    filter.set_peaking(f, quality, gain);
    freq_hz = f;
    q = quality;
    gain_db = gain;
  }
  void highshelf(float f, float gain) {
    filter.set_highshelf(f, gain);
    freq_hz = f;
    q = 0.0f;
    gain_db = gain;
  }
  void lowpass(float f, float quality) {
    filter.set_lowpass(f, quality);
    freq_hz = f;
    q = quality;
    gain_db = 0.0f;
  }
  void bandpass(float f, float quality) {
    filter.set_bandpass(f, quality);
    freq_hz = f;
    q = quality;
    gain_db = 0.0f;
  }

  float process(float x) { return filter.process(x); }
};

inline DesignedBand peaking_band(float f, float q, float gain_db) {
  DesignedBand b;
  b.peaking(f, q, gain_db);
  return b;
}
inline DesignedBand highshelf_band(float f, float gain_db) {
  DesignedBand b;
  b.highshelf(f, gain_db);
  return b;
}
inline DesignedBand lowpass_band(float f, float q) {
  DesignedBand b;
  b.lowpass(f, q);
  return b;
}
inline DesignedBand bandpass_band(float f, float q) {
  DesignedBand b;
  b.bandpass(f, q);
  return b;
}

}  // namespace korvex
