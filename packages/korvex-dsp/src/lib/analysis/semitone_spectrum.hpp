// The 42-bin semitone spectrum (C2 65.41 Hz to F5 698.46 Hz) and the
// chroma and bass evidence drawn from it, shared by the live tracker and
// the whole-track analysis.
#pragma once

#include <array>
#include <cstddef>

namespace korvex {

inline constexpr std::size_t kSemitoneBins = 42;
using SemitoneSpectrum = std::array<double, kSemitoneBins>;
using PitchClassVector = std::array<double, 12>;

// Goertzel coefficients 2·cos(2π·f_n / sample_rate), f_n = 440·2^((n − 33)/12).
SemitoneSpectrum goertzel_coefficients(double sample_rate);

// Goertzel magnitude of one bin over x[0..n) weighted by window[0..n).
double goertzel_magnitude(double coef, const float* x, const double* window, std::size_t n);

// All 42 bins over x[0..n) weighted by window[0..n), each bit for bit as
// goertzel_magnitude gives it, several bins in step so their recurrences
// overlap. `weighted` is scratch of at least n values.
void goertzel_magnitudes(const SemitoneSpectrum& coef, const float* x, const double* window, std::size_t n,
                         double* weighted, SemitoneSpectrum& out);

// Hann weights 0.5·(1 − cos(2π·i / n)) for i = 0..n-1.
void fill_hann(double* window, std::size_t n);

// Removes the broad floor around each bin: w[n] = max(mag[n] − 0.72 × mean
// of the existing neighbours n−2..n+2, 0).
SemitoneSpectrum whiten(const SemitoneSpectrum& mag);

// Pitch-class evidence of one whitened spectrum: the lowest four bins feed
// chroma lightly; higher bins are cleared of the second and third harmonics
// of the notes an octave and a twelfth below; low notes (E2..F3) also feed
// the bass.
struct ChromaEvidence {
  PitchClassVector chroma{};
  PitchClassVector bass{};
};
ChromaEvidence chroma_evidence(const SemitoneSpectrum& whitened);

}  // namespace korvex
