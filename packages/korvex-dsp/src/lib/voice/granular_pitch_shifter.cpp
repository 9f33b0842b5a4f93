#include "voice/granular_pitch_shifter.hpp"

#include <cmath>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

constexpr float kLine = static_cast<float>(GranularPitchShifter::kLineLength);
constexpr std::size_t kMask = GranularPitchShifter::kLineLength - 1;

float wrap01(float v) { return v - std::floor(v); }

// Clamp that maps NaN to the lower bound: a head delay must always address
// the line, whatever the caller feeds in.
float clamp_delay(float d, float lo, float hi) { return std::fmin(std::fmax(d, lo), hi); }

}  // namespace

GranularPitchShifter::GranularPitchShifter(std::size_t grain_size)
    : line(kLineLength, 0.0f),
      grain(grain_size < 256 ? 256 : (grain_size > 2048 ? 2048 : grain_size)) {
  const float gs = static_cast<float>(grain);
  if (grain > 1199) {
    centre = 96.0f;
    max_jump = 0.25f * gs;
    lowest = 24.0f;
    highest = std::fmin(64.0f + 0.5f * gs + centre, 4064.0f);
  } else {
    centre = grain < 541 ? 0.42f * gs : 0.65f * gs;
    max_jump = 0.36f * gs;
    lowest = std::fmax(centre - max_jump - 16.0f, 16.0f);
    highest = std::fmin(16.0f + max_jump + centre, 4064.0f);
  }
  delay_a = centre;
  delay_b = centre;
}

float GranularPitchShifter::jump_length() const {
  if (period > 48.0f) return clampf(period, 80.0f, max_jump);
  return 0.24f * static_cast<float>(grain);
}

// New delay for a silent head, given the other head's delay.
float GranularPitchShifter::reseat(float other, float slope) const {
  const float e = jump_length();
  float c;
  if (grain > 1199) {
    // Large grains keep the heads just behind the write point. A falling
    // head travels one crossfade length (2e) before it is re-seated, so it
    // starts that far back and ends near 48; starting only e back would run
    // it into the floor, where it stalls and plays the unshifted input for
    // half its life.
    c = slope >= 0.0f ? 48.0f : 2.0f * e + 48.0f;
  } else {
    c = centre - e * (slope >= 0.0f ? 1.0f : -1.0f);
  }
  if (period > 48.0f) {
    const float k = clampf(std::round((c - other) / period), -1.0f, 1.0f);
    c = other + k * period;
  }
  return clampf(c, lowest, highest);
}

float GranularPitchShifter::read(float delay) const {
  const float d = clamp_delay(delay, 4.0f, 4088.0f);
  const float pos = std::fmod(static_cast<float>(write_pos) + kLine - d, kLine);
  const auto i = static_cast<std::size_t>(pos);
  const float frac = pos - static_cast<float>(i);
  return (1.0f - frac) * line[i & kMask] + frac * line[(i + 1) & kMask];
}

float GranularPitchShifter::process_pitch_sync(float x, float ratio, float pitch_hz) {
  line[write_pos] = x;
  write_pos = (write_pos + 1) & kMask;

  const float slope = clampf(1.0f - ratio, -1.0f, 0.65f);
  if (pitch_hz >= 68.0f && pitch_hz <= 750.0f) period = kSampleRate / pitch_hz;

  float phi = xfade_phase;
  float da = delay_a;
  float db = delay_b;

  if (std::fabs(slope) < 0.0008f) {
    if (std::fabs(da - db) > 0.5f) {
      // Steer the crossfade onto the nearer head, then merge onto it.
      const float target = phi >= 0.75f ? 1.0f : (phi >= 0.25f ? 0.5f : 0.0f);
      if (std::fabs(target - phi) <= 0.0035f) {
        phi = std::fmod(target, 1.0f);
        const float audible = std::fabs(phi - 0.5f) < 0.01f ? da : db;
        da = audible;
        db = audible;
      } else {
        phi = wrap01(phi + (target > phi ? 0.003f : -0.003f));
      }
    } else if (pitch_hz == 0.0f && std::fabs(da - centre) > 1.0f) {
      // Merged heads creep back to the centre delay.
      da += clampf(centre - da, -0.25f, 0.25f);
      db = da;
    }
  } else {
    const float e = jump_length();
    const float len = std::fmax(2.0f * e, 160.0f);
    const float inc = std::fmin(std::fabs(slope) / len, 0.008f);
    if (std::fabs(da - db) < 1.0f) {
      if (std::fabs(phi - 0.5f) < 0.02f) {
        db = reseat(da, slope);
      } else if (phi < 0.02f || phi > 0.98f) {
        da = reseat(db, slope);
      }
    }
    da += slope;
    db += slope;
    const float next = wrap01(phi + inc);
    if (next < phi) da = reseat(db, slope);                                // A silent
    if (wrap01(next + 0.5f) < wrap01(phi + 0.5f)) db = reseat(da, slope);  // B silent
    phi = next;
  }

  delay_a = clamp_delay(da, 16.0f, 4064.0f);
  delay_b = clamp_delay(db, 16.0f, 4064.0f);
  xfade_phase = phi;

  const float sa = std::sin(kPi * phi);
  const float sb = std::sin(kPi * wrap01(phi + 0.5f));
  return sa * sa * read(delay_a) + sb * sb * read(delay_b);
}

}  // namespace korvex
