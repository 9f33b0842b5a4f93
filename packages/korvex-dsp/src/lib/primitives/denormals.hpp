// Flush-to-zero and denormals-are-zero for the duration of a scope: reverb
// tails, echoes and filters decaying toward zero would otherwise run into
// subnormal numbers, which cost some processors a hundred times more per
// operation. The caller's mode is restored on exit.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__SSE2__)
#include <xmmintrin.h>
#define KORVEX_DENORMALS_SSE 1
#endif

namespace korvex {

class ScopedFlushDenormals {
 public:
  ScopedFlushDenormals() {
#if defined(KORVEX_DENORMALS_SSE)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    asm volatile("msr fpcr, %0" : : "r"(fpcr | kFlushToZeroArm));
#endif
  }
  ~ScopedFlushDenormals() {
#if defined(KORVEX_DENORMALS_SSE)
    _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__)
    asm volatile("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

 private:
  static constexpr unsigned kFlushToZero = 0x8000;       // MXCSR.FZ
  static constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR.DAZ
  static constexpr std::uint64_t kFlushToZeroArm = std::uint64_t{1} << 24;  // FPCR.FZ
  std::uint64_t saved_ = 0;
};

}  // namespace korvex
