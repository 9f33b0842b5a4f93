// Test support: replaces the global allocation functions so a test can
// count the allocations and frees made on one thread while `t_counting` is
// set there. Include it in exactly one source file of a test program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvex::testing {

inline thread_local bool t_counting = false;
inline std::atomic<std::size_t> g_allocations{0};
inline std::atomic<std::size_t> g_frees{0};

inline void* counted_alloc(std::size_t n) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
inline void* counted_alloc_aligned(std::size_t n, std::align_val_t a) {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
inline void counted_free(void* p) noexcept {
  if (p && t_counting) g_frees.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

}  // namespace korvex::testing

void* operator new(std::size_t n) { return korvex::testing::counted_alloc(n); }
void* operator new[](std::size_t n) { return korvex::testing::counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return korvex::testing::counted_alloc_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return korvex::testing::counted_alloc_aligned(n, a); }
void operator delete(void* p) noexcept { korvex::testing::counted_free(p); }
void operator delete[](void* p) noexcept { korvex::testing::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { korvex::testing::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { korvex::testing::counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { korvex::testing::counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { korvex::testing::counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { korvex::testing::counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { korvex::testing::counted_free(p); }
// The library's temporary buffers (stable_sort) take the no-throw forms; they
// must come from the heap the replaced deletes give back to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (korvex::testing::t_counting) korvex::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { korvex::testing::counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { korvex::testing::counted_free(p); }
