// Pitch-synchronous granular pitch shifter: a delay line read by two heads
// that drift at a speed set by the pitch ratio and are crossfaded with
// complementary sin² windows. A silent head is re-seated a whole number of
// pitch periods from the audible one, so the crossfade mixes in phase.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {

struct GranularPitchShifter {
  static constexpr std::size_t kLineLength = 4096;

  std::vector<float> line;    // circular delay line, kLineLength samples
  std::size_t write_pos = 0;  // next write index
  std::size_t grain = 0;      // size class, 256..2048
  float xfade_phase = 0.0f;   // φ in [0, 1): head A weight sin²(πφ)
  float delay_a = 0.0f;       // head delays in samples
  float delay_b = 0.0f;
  float period = 0.0f;  // last pitch period in samples, 0 = never known

  // Head geometry, fixed by the grain.
  float centre = 0.0f;
  float max_jump = 0.0f;
  float lowest = 0.0f;
  float highest = 0.0f;

  // Grain is clamped to 256..2048. Both heads start at the centre delay.
  explicit GranularPitchShifter(std::size_t grain_size);

  // Writes x and returns one output sample. ratio: pitch factor (usable
  // 0.35..2); pitch_hz: the input's fundamental, or 0 when unknown.
  float process_pitch_sync(float x, float ratio, float pitch_hz);

 private:
  float jump_length() const;
  float reseat(float other, float slope) const;
  float read(float delay) const;
};

}  // namespace korvex
