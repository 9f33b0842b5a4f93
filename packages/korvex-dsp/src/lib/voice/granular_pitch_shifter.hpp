// Pitch-synchronous granular pitch shifter: a delay line read by two heads
// that drift at a speed set by the pitch ratio and are crossfaded with
// complementary sin² windows. A silent head is re-seated a whole number of
// pitch periods from the audible one, so the crossfade mixes in phase.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex {

// sin(πu) for u in [0, 1], accurate to about one unit in the last place:
// the crossfade window of the shifter, evaluated inline instead of through
// the library sine.
float sin_pi(float u);

struct GranularPitchShifter {
  static constexpr std::size_t kLineLength = 4096;

  std::vector<float> line;    // circular delay line, kLineLength samples
  std::size_t write_pos = 0;  // next write index
  std::size_t grain = 0;      // size class, 256..2048
  float xfade_phase = 0.0f;   // φ in [0, 1): head A weight sin²(πφ)
  float delay_a = 0.0f;       // head delays in samples
  float delay_b = 0.0f;
  float period = 0.0f;  // last pitch period in samples, 0 = never known

  // Re-seat a head one period nearer the other when the usual seat lies
  // beyond the head limits, instead of clamping it off the period grid.
  // Off by default: the paths tuned with the clamped seats keep them.
  bool keep_phase_at_limits = false;
  // With keep_phase_at_limits: the crossfade's length relative to the
  // usual one, set at each re-seat so that the heads' seats settle on the
  // usual seat instead of keeping wherever they started. 1 otherwise.
  float fall_scale = 1.0f;

  // Head geometry, fixed by the grain.
  float centre = 0.0f;
  float max_jump = 0.0f;
  float lowest = 0.0f;
  float highest = 0.0f;
  float default_jump = 0.0f;  // jump length while no period is known: 0.24 × grain

  // Grain is clamped to 256..2048. Both heads start at the centre delay.
  explicit GranularPitchShifter(std::size_t grain_size);

  // Allocates every line (their lengths are fixed, so max_frames, the
  // longest block to come, changes nothing here). Lines already in place
  // keep their contents. The constructor calls it; not on the audio thread.
  void prepare(std::size_t max_frames = 0);

  // Back to the state of construction, in place: a cleared line and both
  // heads at the centre.
  void reset();

  // Writes x and returns one output sample. ratio: pitch factor (usable
  // 0.35..2); pitch_hz: the input's fundamental, or 0 when unknown.
  float process_pitch_sync(float x, float ratio, float pitch_hz);

  // process_pitch_sync on two shifters fed with the same ratio and pitch,
  // such as the two channels of a stereo pair. The heads and the crossfade
  // never depend on the signal, so when both shifters are in the same state
  // they are stepped once for both; otherwise each is run on its own. The
  // results are those of two separate calls either way.
  static void process_pitch_sync_pair(GranularPitchShifter& a, GranularPitchShifter& b,
                                      float xa, float xb, float ratio, float pitch_hz,
                                      float& ya, float& yb);

 private:
  float jump_length() const;
  float reseat(float other, float slope) const;
  void steer(float seat, float slope);
  // delay must lie in [16, 4064], as the stored head delays do.
  float read(float delay) const;
  void advance(float ratio, float pitch_hz);
  float weight_a() const;
  float render(float weight_a) const;
  bool in_step_with(const GranularPitchShifter& other) const;
};

}  // namespace korvex
