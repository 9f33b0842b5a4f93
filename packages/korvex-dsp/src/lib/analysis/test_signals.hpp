// Synthetic music for the analysis tests: chord progressions over a bass
// line, and a pitched kick on every beat. Test-only (header, no .cpp).
#pragma once

#include <cmath>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace korvex::test {

struct Chord {
  int root;  // pitch class, C = 0
  bool minor;
};

inline double midi_hz(double note, double a4_hz = 440.0) { return a4_hz * std::pow(2.0, (note - 69.0) / 12.0); }

// Triads voiced around middle C with a second harmonic, over the root in
// the E2..D#3 bass register. Each chord lasts `chord_sec` with 5 ms ramps.
inline void add_progression(std::vector<float>& out, std::size_t start, std::size_t length,
                            const std::vector<Chord>& chords, double chord_sec, float gain = 1.0f,
                            double rate = 48000.0, double a4_hz = 440.0) {
  if (out.size() < start + length) out.resize(start + length, 0.0f);
  const auto per_chord = static_cast<std::size_t>(chord_sec * rate);
  const auto ramp = static_cast<std::size_t>(0.005 * rate);
  double hz[4] = {};
  std::size_t current = SIZE_MAX;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t idx = i / per_chord;
    const std::size_t pos = i % per_chord;
    if (idx != current) {
      current = idx;
      const Chord& c = chords[idx % chords.size()];
      hz[0] = midi_hz(60 + c.root, a4_hz);
      hz[1] = midi_hz(60 + c.root + (c.minor ? 3 : 4), a4_hz);
      hz[2] = midi_hz(60 + c.root + 7, a4_hz);
      hz[3] = midi_hz(40 + (c.root + 8) % 12, a4_hz);
    }
    const double t = static_cast<double>(start + i) / rate;
    const double env = std::min({1.0, static_cast<double>(pos) / ramp,
                                 static_cast<double>(per_chord - pos) / ramp});
    double v = 0.0;
    for (int k = 0; k < 3; ++k) {
      const double w = 2.0 * std::numbers::pi * hz[k] * t;
      v += 0.08 * std::sin(w) + 0.03 * std::sin(2.0 * w);
    }
    const double wb = 2.0 * std::numbers::pi * hz[3] * t;
    v += 0.15 * std::sin(wb) + 0.05 * std::sin(2.0 * wb);
    out[start + i] += static_cast<float>(gain * env * v);
  }
}

// A short decaying low sine (a pitched kick) every 60/bpm seconds.
inline void add_beats(std::vector<float>& out, std::size_t start, std::size_t length, double bpm,
                      double hz, float amplitude, double rate = 48000.0) {
  if (out.size() < start + length) out.resize(start + length, 0.0f);
  const double period = 60.0 / bpm * rate;
  for (double b = 0.0; b < static_cast<double>(length); b += period) {
    const auto b0 = static_cast<std::size_t>(std::llround(b));
    for (std::size_t k = 0; k < static_cast<std::size_t>(0.15 * rate) && b0 + k < length; ++k) {
      const double t = static_cast<double>(k) / rate;
      out[start + b0 + k] += static_cast<float>(amplitude * std::exp(-t / 0.03) *
                                                std::sin(2.0 * std::numbers::pi * hz * t));
    }
  }
}

}  // namespace korvex::test
