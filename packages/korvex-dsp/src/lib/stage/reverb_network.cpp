// The stage's reverb: the diffused eight-path feedback network and the
// short room network beside it.
#include <cstddef>
#include <cstdint>

#include "stage/spatial_processor.hpp"

namespace korvex {

namespace {

// Lengths in samples of the eight feedback paths per side. Left and right differ slightly so that
// the two sides do not ring in step.
constexpr std::array<std::size_t, 8> kCombLengthsL = {1597, 1759, 1913, 2081,
                                                      2239, 2399, 2557, 2719};
constexpr std::array<std::size_t, 8> kCombLengthsR = {1601, 1753, 1931, 2069,
                                                      2243, 2393, 2579, 2713};
// The same lengths as the index type of the per-sample loops.
constexpr std::int32_t kCombLengthsL32[8] = {1597, 1759, 1913, 2081, 2239, 2399, 2557, 2719};
// A second copy is kept as int32 because the per-sample wrap compares the cursor index against
// these values, while allocation uses the size_t arrays.
constexpr std::int32_t kCombLengthsR32[8] = {1601, 1753, 1931, 2069, 2243, 2393, 2579, 2713};
constexpr std::array<std::size_t, 4> kDiffuserLengthsL = {557, 439, 347, 223};
constexpr std::array<std::size_t, 4> kDiffuserLengthsR = {541, 457, 331, 239};
constexpr std::array<std::size_t, 4> kShortLengthsL = {1117, 1279, 1439, 1597};
constexpr std::array<std::size_t, 4> kShortLengthsR = {1123, 1277, 1433, 1601};
constexpr std::size_t kShortDiffLengthL = 263;
constexpr std::size_t kShortDiffLengthR = 277;
constexpr std::int32_t kDiffuserLengthsL32[4] = {557, 439, 347, 223};
constexpr std::int32_t kDiffuserLengthsR32[4] = {541, 457, 331, 239};
constexpr std::int32_t kShortLengthsL32[4] = {1117, 1279, 1439, 1597};
constexpr std::int32_t kShortLengthsR32[4] = {1123, 1277, 1433, 1601};

// Compile-time check that both copies match; used by the static_assert below.
constexpr bool same_lengths(const std::size_t* a, const std::int32_t* b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != static_cast<std::size_t>(b[k])) return false;
  }
  return true;
}
// If an int32 copy were larger than the allocated line, a cursor would step past the end of its
// vector before wrapping. If it were smaller, the cursor would wrap early and shorten the delay.
static_assert(same_lengths(kCombLengthsL.data(), kCombLengthsL32, 8) &&
              same_lengths(kCombLengthsR.data(), kCombLengthsR32, 8) &&
              same_lengths(kDiffuserLengthsL.data(), kDiffuserLengthsL32, 4) &&
              same_lengths(kDiffuserLengthsR.data(), kDiffuserLengthsR32, 4) &&
              same_lengths(kShortLengthsL.data(), kShortLengthsL32, 4) &&
              same_lengths(kShortLengthsR.data(), kShortLengthsR32, 4));

}  // namespace

// Converts the free-running sample counters into indices into each line. The modulo is redone only
// when some counter differs from the value last seen. For example, a counter of 2000 on a
// 1597-sample line gives index 403.
template <std::size_t N>
void SpatialProcessor::Cursors<N>::sync(const std::uint64_t* counters,
                                        const std::array<std::vector<float>, N>* lines_l,
                                        const std::array<std::vector<float>, N>* lines_r) {
  std::uint64_t moved = 0;
  // XOR-ing every pair and OR-ing the results gives one test for "any counter moved", with no
  // branch per line.
  for (std::size_t k = 0; k < N; ++k) moved |= counters[k] ^ seen[k];
  if (moved == 0) return;
  for (std::size_t k = 0; k < N; ++k) {
    seen[k] = counters[k];
    at_l[k] = static_cast<std::int32_t>(counters[k] % (*lines_l)[k].size());
    at_r[k] = static_cast<std::int32_t>(counters[k] % (*lines_r)[k].size());
  }
}

// Each line is filled with zeros at its fixed length. prepare calls this only while comb_l[0] is
// empty, so the lines are allocated once.
void SpatialProcessor::allocate_reverb_lines() {
  for (std::size_t k = 0; k < 8; ++k) {
    comb_l[k].assign(kCombLengthsL[k], 0.0f);
    comb_r[k].assign(kCombLengthsR[k], 0.0f);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    diffuser_l[k].assign(kDiffuserLengthsL[k], 0.0f);
    diffuser_r[k].assign(kDiffuserLengthsR[k], 0.0f);
    short_l[k].assign(kShortLengthsL[k], 0.0f);
    short_r[k].assign(kShortLengthsR[k], 0.0f);
  }
  short_diff_l.assign(kShortDiffLengthL, 0.0f);
  short_diff_r.assign(kShortDiffLengthR, 0.0f);
}

// Runs the diffused eight-path network for one sample. Input diffusion uses diffuser cells 2 and
// 3, the feedback paths come next, and output diffusion uses cells 0 and 1. All four diffusers
// share one cursor per side, which steps once at the end.
void SpatialProcessor::run_reverb_network(float in_l, float in_r, float& tail_l, float& tail_r) {
  const Setup& s = setup_;
  // 7. Input diffusion.
  // The diffuser counters advance together at the end of the sample.
  diffuser_at_.sync(diffuser_pos.data(), &diffuser_l, &diffuser_r);
  // Returns a reference so that each allpass can read the old value and write the new one in the
  // same cell.
  const auto diffuser_cell = [](std::array<std::vector<float>, 4>& lines,
                                    const std::array<std::int32_t, 4>& at,
                                    std::size_t k) -> float& {
    return lines[k][static_cast<std::size_t>(at[k])];
  };
  float x_l;
  float x_r;
  {
    float& c2 = diffuser_cell(diffuser_l, diffuser_at_.at_l, 2);
    const float old2 = c2;
    // One allpass stage: the cell holds the input from one line length ago. It stores in + g·old
    // and outputs old − g·in. Reading old before the write is what gives the full delay.
    c2 = in_l + 0.55f * old2;
    const float out1 = old2 - 0.55f * in_l;
    float& c3 = diffuser_cell(diffuser_l, diffuser_at_.at_l, 3);
    const float old3 = c3;
    c3 = out1 + 0.55f * old3;
    x_l = old3 - 0.55f * out1;
  }
  {
    float& c2 = diffuser_cell(diffuser_r, diffuser_at_.at_r, 2);
    const float old2 = c2;
    // The right side uses the opposite sign and 0.52 instead of 0.55, which decorrelates it from
    // the left.
    c2 = in_r - 0.52f * old2;
    const float out1 = old2 + 0.52f * in_r;
    float& c3 = diffuser_cell(diffuser_r, diffuser_at_.at_r, 3);
    const float old3 = c3;
    c3 = out1 - 0.52f * old3;
    x_r = old3 + 0.52f * out1;
  }

  // 8. Feedback delays.
  const float fb = s.fb;
  const float damp = s.damp;
  const float keep = s.one_minus_damp;

  // The eight pairs run side by side in loops over k that the compiler
  // vectorises; only the reads and writes of the lines go one by one. The
  // sums keep their order over k.
  {
    // The same resync as Cursors::sync, written out for the comb members. It is normally skipped,
    // because comb_seen_ is set to comb_pos after every step below.
    std::uint64_t moved = 0;
    for (std::size_t k = 0; k < 8; ++k) moved |= comb_pos[k] ^ comb_seen_[k];
    if (moved != 0) {
      for (std::size_t k = 0; k < 8; ++k) {
        comb_seen_[k] = comb_pos[k];
        comb_at_l_[k] = static_cast<std::int32_t>(comb_pos[k] % comb_l[k].size());
        comb_at_r_[k] = static_cast<std::int32_t>(comb_pos[k] % comb_r[k].size());
      }
    }
  }
  float raw_l[8];
  float raw_r[8];
  // All eight reads happen before any write. This keeps each path's delay at its full length and
  // lets the arithmetic loops below vectorise.
  for (std::size_t k = 0; k < 8; ++k) {
    raw_l[k] = comb_l[k][static_cast<std::size_t>(comb_at_l_[k])];
    raw_r[k] = comb_r[k][static_cast<std::size_t>(comb_at_r_[k])];
  }
  for (std::size_t k = 0; k < 8; ++k) {
    // A one-pole lowpass per path. For example, with damp 0.3, raw 1 and a previous value of 0,
    // the result is 0.7.
    comb_damp_l[k] = keep * raw_l[k] + damp * comb_damp_l[k];
    comb_damp_r[k] = keep * raw_r[k] + damp * comb_damp_r[k];
  }
  float raw_sum_l = 0.0f;
  float raw_sum_r = 0.0f;
  float mean_l = 0.0f;
  float mean_r = 0.0f;
  // raw_sum uses the undamped reads and becomes the tail. The damped values only feed back.
  for (std::size_t k = 0; k < 8; ++k) {
    raw_sum_l += raw_l[k];
    raw_sum_r += raw_r[k];
    mean_l += comb_damp_l[k];
    mean_r += comb_damp_r[k];
  }
  mean_l *= 0.125f;
  mean_r *= 0.125f;
  // Alternating signs give half the paths x_l + 0.24·x_r and the other half x_l − 0.24·x_r; the
  // right side takes the mirrored sign.
  static constexpr float kCross[8] = {0.24f, -0.24f, 0.24f, -0.24f, 0.24f, -0.24f, 0.24f, -0.24f};
  float next_l[8];
  float next_r[8];
  for (std::size_t k = 0; k < 8; ++k) {
    const float s = kCross[k];
    const float d_l = comb_damp_l[k];
    const float d_r = comb_damp_r[k];
    // Each path leaks a little towards its side's mean, spreading the modes.
    next_l[k] = (x_l + s * x_r) * 0.165f + fb * (d_l + (mean_l - d_l) * 0.055f);
    next_r[k] = (x_r - s * x_l) * 0.165f + fb * (d_r + (mean_r - d_r) * 0.055f);
  }
  for (std::size_t k = 0; k < 8; ++k) {
    // Written at the same index that was read, so the value comes back one line length later.
    comb_l[k][static_cast<std::size_t>(comb_at_l_[k])] = next_l[k];
    comb_r[k][static_cast<std::size_t>(comb_at_r_[k])] = next_r[k];
  }
  for (std::size_t k = 0; k < 8; ++k) {
    // seen is set together with the counter so that the next sample's resync check finds nothing
    // moved.
    ++comb_pos[k];
    comb_seen_[k] = comb_pos[k];
  }
  for (std::size_t k = 0; k < 8; ++k) {
    const std::int32_t next_at_l = comb_at_l_[k] + 1;
    const std::int32_t next_at_r = comb_at_r_[k] + 1;
    // Stepping and wrapping the index here replaces a modulo on every sample.
    comb_at_l_[k] = next_at_l == kCombLengthsL32[k] ? 0 : next_at_l;
    comb_at_r_[k] = next_at_r == kCombLengthsR32[k] ? 0 : next_at_r;
  }

  // 9. Output diffusion.
  {
    float& c0 = diffuser_cell(diffuser_l, diffuser_at_.at_l, 0);
    const float old0 = c0;
    c0 = raw_sum_l + 0.54f * old0;
    const float o1 = old0 - 0.54f * raw_sum_l;
    float& c1 = diffuser_cell(diffuser_l, diffuser_at_.at_l, 1);
    const float old1 = c1;
    c1 = o1 + 0.54f * old1;
    tail_l = old1 - 0.54f * o1;
  }
  {
    float& c0 = diffuser_cell(diffuser_r, diffuser_at_.at_r, 0);
    const float old0 = c0;
    c0 = raw_sum_r + 0.54f * old0;
    const float r1 = old0 - 0.54f * raw_sum_r;
    float& c1 = diffuser_cell(diffuser_r, diffuser_at_.at_r, 1);
    const float old1 = c1;
    // The second output stage on the right flips sign and uses 0.52, as the input stage does.
    c1 = r1 - 0.52f * old1;
    tail_r = old1 + 0.52f * r1;
  }
  // Advances all four diffuser cursors at once. This must come after both diffusion stages, which
  // read the same positions within the sample.
  diffuser_at_.step(diffuser_pos.data(), kDiffuserLengthsL32, kDiffuserLengthsR32);
}

// A smaller four-path room fed by the late reflection taps, followed by one allpass per side. Its
// damping is fixed at 0.58/0.42; only its feedback, short_at, comes from the setup.
void SpatialProcessor::run_short_reverb(float late_l, float late_r, float& e_l, float& e_r) {
  const Setup& s = setup_;
  const float at = s.short_at;
  // Pairs a and b cross-feed the other side with opposite signs (±0.22), so paths 0 and 2 hear a
  // different stereo blend from paths 1 and 3.
  const float ua = (late_l + 0.22f * late_r) * 0.135f;
  const float va = (late_r - 0.22f * late_l) * 0.135f;
  const float ub = (late_l - 0.22f * late_r) * 0.135f;
  const float vb = (late_r + 0.22f * late_l) * 0.135f;
  // The four pairs side by side, as the feedback delays.
  short_at_.sync(short_pos.data(), &short_l, &short_r);
  float raw_l[4];
  float raw_r[4];
  for (std::size_t k = 0; k < 4; ++k) {
    raw_l[k] = short_l[k][static_cast<std::size_t>(short_at_.at_l[k])];
    raw_r[k] = short_r[k][static_cast<std::size_t>(short_at_.at_r[k])];
  }
  const float in_l4[4] = {ua, ub, ua, ub};
  const float in_r4[4] = {va, vb, va, vb};
  float next_l[4];
  float next_r[4];
  for (std::size_t k = 0; k < 4; ++k) {
    short_damp_l[k] = 0.58f * raw_l[k] + 0.42f * short_damp_l[k];
    short_damp_r[k] = 0.58f * raw_r[k] + 0.42f * short_damp_r[k];
    next_l[k] = in_l4[k] + at * short_damp_l[k];
    next_r[k] = in_r4[k] + at * short_damp_r[k];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    short_l[k][static_cast<std::size_t>(short_at_.at_l[k])] = next_l[k];
    short_r[k][static_cast<std::size_t>(short_at_.at_r[k])] = next_r[k];
  }
  // Stepping before the sum is harmless because raw_l and raw_r already hold this sample's reads.
  short_at_.step(short_pos.data(), kShortLengthsL32, kShortLengthsR32);
  float s_l = 0.0f;
  float s_r = 0.0f;
  for (std::size_t k = 0; k < 4; ++k) {
    s_l += raw_l[k];
    s_r += raw_r[k];
  }
  // Recomputes the indices only if short_diff_pos differs from the value this function last left.
  if (short_diff_pos != short_diff_seen_) {
    short_diff_seen_ = short_diff_pos;
    short_diff_at_l_ = static_cast<std::int32_t>(short_diff_pos % short_diff_l.size());
    short_diff_at_r_ = static_cast<std::int32_t>(short_diff_pos % short_diff_r.size());
  }
  // The same allpass form as the main diffusers, with the right side's sign flipped.
  float& dl = short_diff_l[static_cast<std::size_t>(short_diff_at_l_)];
  const float old_l = dl;
  dl = s_l + 0.55f * old_l;
  e_l = old_l - 0.55f * s_l;
  float& dr = short_diff_r[static_cast<std::size_t>(short_diff_at_r_)];
  const float old_r = dr;
  dr = s_r - 0.52f * old_r;
  e_r = old_r + 0.52f * s_r;
  ++short_diff_pos;
  short_diff_seen_ = short_diff_pos;
  // Wraps against the size_t length constants used for allocation, so the index stays inside the
  // vector.
  short_diff_at_l_ = short_diff_at_l_ + 1 == static_cast<std::int32_t>(kShortDiffLengthL)
                         ? 0
                         : short_diff_at_l_ + 1;
  short_diff_at_r_ = short_diff_at_r_ + 1 == static_cast<std::int32_t>(kShortDiffLengthR)
                         ? 0
                         : short_diff_at_r_ + 1;
}

}  // namespace korvex
