#include "voice/granular_pitch_shifter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "primitives/dsp_math.hpp"

namespace korvex {
namespace {

constexpr float kLine = static_cast<float>(GranularPitchShifter::kLineLength);
constexpr std::size_t kMask = GranularPitchShifter::kLineLength - 1;
// Most a quieter head is moved per sample to keep in phase with the other.
constexpr float kFollow = 0.005f;

float wrap01(float v) { return v - std::floor(v); }

// wrap01 for the crossfade phase, where v almost always lies in [0, 2):
// there one conditional subtraction gives the same value without floor.
float wrap_phase(float v) {
  if (v < 1.0f) return v >= 0.0f ? v : wrap01(v);
  return v < 2.0f ? v - 1.0f : wrap01(v);
}

// Clamp that maps NaN to the lower bound: a head delay must always address
// the line, whatever the caller feeds in. Same result as
// fmin(fmax(d, lo), hi), without the library calls.
float clamp_delay(float d, float lo, float hi) {
  const float r = d > lo ? d : lo;
  return r < hi ? r : hi;
}

// sin(πu) for u in [0, 1]. The argument is folded into [0, 0.5] (the
// differences are exact), then the single-precision sine and cosine kernels
// of Cephes on |x| ≤ π/4 are used, accurate to about one unit in the last
// place.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline float sin_pi_inline(float u) {
  const float v = u > 0.5f ? 1.0f - u : u;
  if (v <= 0.25f) {
    const float x = kPi * v;
    const float z = x * x;
    return x + x * z * ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f);
  }
  const float y = kPi * (0.5f - v);
  const float z = y * y;
  return 1.0f - 0.5f * z +
         z * z * ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f);
}

}  // namespace

float sin_pi(float u) { return sin_pi_inline(u); }

GranularPitchShifter::GranularPitchShifter(std::size_t grain_size)
    : grain(grain_size < 256 ? 256 : (grain_size > 2048 ? 2048 : grain_size)) {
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
  prepare();
  delay_a = centre;
  delay_b = centre;
  default_jump = 0.24f * gs;
}

void GranularPitchShifter::prepare(std::size_t /*max_frames*/) {
  if (line.size() != kLineLength) line.assign(kLineLength, 0.0f);
}

void GranularPitchShifter::reset() {
  std::fill(line.begin(), line.end(), 0.0f);
  write_pos = 0;
  xfade_phase = 0.0f;
  delay_a = centre;
  delay_b = centre;
  period = 0.0f;
  fall_scale = 1.0f;
}

float GranularPitchShifter::jump_length() const {
  if (period > 48.0f) return clampf(period, 80.0f, max_jump);
  return default_jump;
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
    float k = clampf(std::round((c - other) / period), -1.0f, 1.0f);
    if (keep_phase_at_limits) {
      // A seat beyond the head limits would be clamped off the period grid
      // and every crossfade onto it would slip the phase (and the pitch).
      if (other + k * period < lowest && k < 1.0f) k += 1.0f;
      if (other + k * period > highest && k > -1.0f) k -= 1.0f;
    }
    c = other + k * period;
  }
  return clampf(c, lowest, highest);
}

// A re-seat one period from the other head lands as far from the usual
// seat as the other head's seat was, so the seats keep wherever they began:
// seated low, a falling head runs into the floor while still audible and
// stalls there, playing the unshifted input into the mix. Under
// keep_phase_at_limits the heads instead travel a little less (or more)
// than a period per half crossfade until the seats sit on the usual one.
inline void GranularPitchShifter::steer(float seat, float slope) {
  if (!keep_phase_at_limits || !(period > 48.0f)) return;
  const float e = jump_length();
  const float usual = grain > 1199 ? (slope >= 0.0f ? 48.0f : 2.0f * e + 48.0f)
                                   : centre - e * (slope >= 0.0f ? 1.0f : -1.0f);
  // Travel per half crossfade, e at the usual length: half the distance to
  // the usual seat is made up at each re-seat.
  const float off = (seat - usual) * (slope >= 0.0f ? -0.5f : 0.5f);
  fall_scale = clampf(1.0f + off / e, 0.5f, 1.5f);
}

inline float GranularPitchShifter::read(float delay) const {
  // Head delays are kept in [16, 4064], inside the read clamp [4, 4088], so
  // the clamp is the identity and is left out. write_pos + 4096 − d then
  // lies in [32, 8176); reducing it modulo 4096 would change neither the
  // masked indices nor the fraction (the subtraction of 4096 is exact
  // there), so no fmod is needed.
  // (Converted through int32: the same values, without the unsigned
  // conversion sequence.)
  const float pos = static_cast<float>(static_cast<std::int32_t>(write_pos)) + kLine - delay;
  const auto i = static_cast<std::int32_t>(pos);
  const float frac = pos - static_cast<float>(i);
  const float* l = line.data();
  return (1.0f - frac) * l[i & kMask] + frac * l[(i + 1) & kMask];
}

// Steps the crossfade phase and the head delays for one sample. They depend
// on the ratio, the pitch and their own history only, never on the signal.
inline void GranularPitchShifter::advance(float ratio, float pitch_hz) {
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
        phi = target == 1.0f ? 0.0f : target;  // target mod 1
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
    const float twice = 2.0f * e;
    const float len = (twice > 160.0f ? twice : 160.0f) * fall_scale;
    // A NaN ratio steps at the limit, as fmin would.
    const float step = std::fabs(slope) / len;
    const float inc = step < 0.008f ? step : 0.008f;
    if (std::fabs(da - db) < 1.0f) {
      if (std::fabs(phi - 0.5f) < 0.02f) {
        db = reseat(da, slope);
        steer(db, slope);
      } else if (phi < 0.02f || phi > 0.98f) {
        da = reseat(db, slope);
        steer(da, slope);
      }
    }
    da += slope;
    db += slope;
    if (keep_phase_at_limits && period > 48.0f) {
      // The heads were set whole periods apart for the period of their
      // re-seat; when the voice's period moves (vibrato) they drift out of
      // phase and the crossfade dips. The quieter head follows the current
      // period, slowly enough not to be heard as a pitch change.
      const float gap = db - da;
      const float n = std::round(gap / period);
      if (n != 0.0f) {
        const float adjust = clampf(n * period - gap, -kFollow, kFollow);
        if (phi > 0.25f && phi < 0.75f) {
          db += adjust;
        } else {
          da -= adjust;
        }
      }
    }
    const float next = wrap_phase(phi + inc);
    if (next < phi) {  // A silent
      da = reseat(db, slope);
      steer(da, slope);
    }
    if (wrap_phase(next + 0.5f) < wrap_phase(phi + 0.5f)) {  // B silent
      db = reseat(da, slope);
      steer(db, slope);
    }
    phi = next;
  }

  delay_a = clamp_delay(da, 16.0f, 4064.0f);
  delay_b = clamp_delay(db, 16.0f, 4064.0f);
  xfade_phase = phi;
}

// Head A's crossfade weight sin²(πφ); head B's, sin²(π·wrap(φ + 0.5)) =
// cos²(πφ), is 1 minus it.
inline float GranularPitchShifter::weight_a() const {
  const float sa = sin_pi_inline(xfade_phase);
  return sa * sa;
}

inline float GranularPitchShifter::render(float wa) const {
  return wa * read(delay_a) + (1.0f - wa) * read(delay_b);
}

float GranularPitchShifter::process_pitch_sync(float x, float ratio, float pitch_hz) {
  line[write_pos] = x;
  write_pos = (write_pos + 1) & kMask;
  advance(ratio, pitch_hz);
  return render(weight_a());
}

bool GranularPitchShifter::in_step_with(const GranularPitchShifter& o) const {
  return grain == o.grain && keep_phase_at_limits == o.keep_phase_at_limits &&
         write_pos == o.write_pos && xfade_phase == o.xfade_phase &&
         delay_a == o.delay_a && delay_b == o.delay_b && period == o.period &&
         fall_scale == o.fall_scale;
}

void GranularPitchShifter::process_pitch_sync_pair(GranularPitchShifter& a,
                                                   GranularPitchShifter& b, float xa, float xb,
                                                   float ratio, float pitch_hz, float& ya,
                                                   float& yb) {
  if (!a.in_step_with(b)) {
    ya = a.process_pitch_sync(xa, ratio, pitch_hz);
    yb = b.process_pitch_sync(xb, ratio, pitch_hz);
    return;
  }
  a.line[a.write_pos] = xa;
  b.line[b.write_pos] = xb;
  a.write_pos = (a.write_pos + 1) & kMask;
  b.write_pos = a.write_pos;
  a.advance(ratio, pitch_hz);
  b.xfade_phase = a.xfade_phase;
  b.delay_a = a.delay_a;
  b.delay_b = a.delay_b;
  b.period = a.period;
  b.fall_scale = a.fall_scale;
  const float wa = a.weight_a();
  ya = a.render(wa);
  yb = b.render(wa);
}

}  // namespace korvex
