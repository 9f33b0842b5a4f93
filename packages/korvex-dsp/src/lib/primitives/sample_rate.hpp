// The engine runs at one fixed rate; nothing reads it from the device.
// Every rate-dependent number derives from this one.
#pragma once

#include <cstdint>

namespace korvex {

inline constexpr std::uint32_t kSampleRateHz = 48000;
inline constexpr float kSampleRate = static_cast<float>(kSampleRateHz);
// Samples in one millisecond; both operands are exact in a float, so the
// quotient is too.
inline constexpr float kSamplesPerMs = kSampleRate / 1000.0f;
static_assert(kSamplesPerMs == 48.0f);

}  // namespace korvex
