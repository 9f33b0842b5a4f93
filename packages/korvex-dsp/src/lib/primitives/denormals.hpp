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
    saved_ = control_word();
    set_control_word(saved_ | kFlushBits);
  }
  ~ScopedFlushDenormals() { set_control_word(saved_); }
  ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
  ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

  // The processor's floating-point control register (MXCSR on x86-64, FPCR
  // on ARM64; 0 where there is none) and the bits the guard sets in it.
  static std::uint64_t control_word() {
#if defined(KORVEX_DENORMALS_SSE)
    return _mm_getcsr();
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
#else
    return 0;
#endif
  }
#if defined(KORVEX_DENORMALS_SSE)
  static constexpr std::uint64_t kFlushBits = 0x8000 | 0x0040;  // MXCSR.FZ, MXCSR.DAZ
#elif defined(__aarch64__)
  static constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;  // FPCR.FZ
#else
  static constexpr std::uint64_t kFlushBits = 0;
#endif

 private:
  static void set_control_word([[maybe_unused]] std::uint64_t word) {
#if defined(KORVEX_DENORMALS_SSE)
    _mm_setcsr(static_cast<unsigned>(word));
#elif defined(__aarch64__)
    asm volatile("msr fpcr, %0" : : "r"(word));
#endif
  }
  std::uint64_t saved_ = 0;
};

}  // namespace korvex
