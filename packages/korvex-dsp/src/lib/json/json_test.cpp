/*
 * Replaces the global allocation operators so every heap byte the program takes is counted in a
 * live total and a peak, letting a test bound what the reader builds from a given text. The tests
 * check the writer's float and string text and key order, then the reader's acceptance rules, its
 * nesting bound, its memory bound, its integer and fraction typing, its single rounding to float
 * and its handling of repeated keys.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

// This test program counts the bytes held on the heap, to bound what the
// reader builds from a given text.
namespace {
std::atomic<std::size_t> g_heap_live{0};
std::atomic<std::size_t> g_heap_peak{0};

void* counted_new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the total before this block, so the size is added again to get the new live
  // total; usable size is counted rather than n so counted_delete subtracts exactly what was
  // added.
  const std::size_t live = g_heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  // Raises the peak only while this total exceeds it; a failed compare_exchange_weak reloads peak,
  // so the loop also ends once another thread has stored a higher value.
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void counted_delete(void* p) noexcept {
  if (!p) return;
  g_heap_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

// Every throwing form goes through the counters, so each block's bytes are added on allocation and
// subtracted on release.
void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
// The library's temporary buffers (stable_sort) take the no-throw forms;
// they must come from the same heap the replaced deletes give back to.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The no-throw form turns the bad_alloc from counted_new into a null return.
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace korvex::json {
namespace {

std::string f64_text(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

// Floats widened to double print with the digits needed for the double, not the float. 1e15 has 16
// digits before the point, so it stays fixed with ".0"; 1e16 has 17 and takes exponent form. 1e-5
// has four zeros after the point and stays fixed; 1e-6 would need five and becomes "1e-6".
TEST(JsonWrite, FloatsTakeTheShortestFormThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {static_cast<double>(0.85f), "0.8500000238418579"},
      {static_cast<double>(0.58f), "0.5799999833106995"},
      {static_cast<double>(-4.2f), "-4.199999809265137"},
      {70.0, "70.0"},
      {16000.0, "16000.0"},
      {-96.0, "-96.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {9.5e-6, "9.5e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.001234, "0.001234"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.value;
}

// Steps through about 180 bit patterns from the smallest subnormal up to, but not into, the
// all-ones exponent of infinities and NaNs; comparing bits demands the exact same float back.
TEST(JsonWrite, EveryFiniteFloatReadsBackBitForBit) {
  // A spread of magnitudes and mantissas, including subnormals.
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 0x00B3F1E7u) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    std::string s;
    append_f64(s, static_cast<double>(f));
    auto v = parse(s);
    ASSERT_TRUE(v) << s;
    auto back = as_f32(*v);
    ASSERT_TRUE(back) << s;
    std::uint32_t back_bits;
    std::memcpy(&back_bits, &*back, sizeof back_bits);
    EXPECT_EQ(back_bits, bits) << s;
  }
}

TEST(JsonWrite, StringsAreRawUtf8WithStandardEscapes) {
  Writer w;
  w.string("Sân khấu \"3D\"\\\n\t\x01\x1f/\x7f");
  EXPECT_EQ(w.str(), "\"Sân khấu \\\"3D\\\"\\\\\\n\\t\\u0001\\u001f/\x7f\"");
}

TEST(JsonWrite, GenericValuesAreCompactWithSortedKeys) {
  // Keys sort by byte value, so "B" (0x42) comes before "a" and "b".
  auto v = parse(R"({ "b": [1, -2, 2.5, "x", null, true], "a": {"z": false, "c": {}}, "B": [] })");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), R"({"B":[],"a":{"c":{},"z":false},"b":[1,-2,2.5,"x",null,true]})");
}

TEST(JsonRead, AcceptsExactlyOneValueInValidUtf8) {
  const char* good[] = {"{}", " \n\t{} \r\n", "[]", "0", "\"x\"", "{\"a\":\"\xc3\xa2\"}", "-0", "1e2"};
  for (const char* t : good) EXPECT_TRUE(parse(t)) << t;
  const std::string bad[] = {
      "", " ", "{} {}", "{}x", "{", "[1,]", "{'a':1}", "{\"a\":1,}", "NaN", "01",
      "{\"a\":\"\xff\"}",                 // invalid byte in a string
      "{\"a\":\"\xc0\xaf\"}",             // overlong form
      "{\"a\":\"\xed\xa0\x80\"}",         // encoded surrogate
      "\xef\xbb\xbf{}",                   // byte-order mark
      "{\"a\":1}\xff",                    // stray byte after the value
      std::string("{\"a\":1}\0", 8),      // NUL after the value
      "{\"a\":\"\\ud800\"}",              // lone surrogate escape
      "/*c*/{}",
      "1e400",
  };
  for (const std::string& t : bad) EXPECT_FALSE(parse(t)) << t;
}

TEST(JsonRead, NestingIsBounded) {
  // Exactly kMaxDepth open arrays parse; one more level is refused.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deep));
  std::string deeper(kMaxDepth + 1, '[');
  deeper += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deeper));
}

// `depth` levels of open ... close around `inner`.
std::string nested(std::string_view open, std::string_view close, std::size_t depth,
                   std::string_view inner = "") {
  std::string t;
  t.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t k = 0; k < depth; ++k) t += open;
  t += inner;
  for (std::size_t k = 0; k < depth; ++k) t += close;
  return t;
}

TEST(JsonRead, NestingBeyondTheBoundIsRefusedWithoutRecursing) {
  const std::size_t limit = static_cast<std::size_t>(kMaxDepth);
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  } const cases[] = {
      {"objects at the bound", nested("{\"a\":", "}", limit, "0"), true},
      {"objects at the bound, an array inside", nested("{\"a\":", "}", limit, "[]"), false},
      {"objects one deeper", nested("{\"a\":", "}", limit + 1, "0"), false},
      {"arrays 100000 deep", nested("[", "]", 100000), false},
      {"objects 100000 deep", nested("{\"a\":", "}", 100000, "0"), false},
      {"100000 unclosed", std::string(100000, '['), false},
      {"alternating 100000 deep", nested("[{\"a\":", "}]", 50000, "0"), false},
      {"envelope with deep args",
       R"({"operation":"audio.getState","args":)" + nested("[", "]", 100000) + "}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.parses) << c.what;
}

// The text is about 1 MiB; the bound is one Value per two bytes plus 64 KiB slack. "0," gives one
// Value per two bytes, the densest case. The peak is reset to the live total first, so it takes in
// both parsing passes.
TEST(JsonRead, TreeStaysWithinHalfAValuePerByteOfText) {
  // One-byte values and empty containers give the most nodes per byte.
  // Growing each array by doubling held half as much again at its peak.
  constexpr std::size_t kText = 1u << 20;
  struct Case {
    const char* element;
  } cases[] = {{"0,"}, {"[],"}, {"{},"}, {"\"\","}};
  for (const Case& c : cases) {
    const std::string head = R"({"operation":"audio.getState","args":{"ignored":[)";
    std::string text = head;
    const std::size_t each = std::strlen(c.element);
    while (text.size() + each + 3 <= kText) text += c.element;
    text += "0]}}";
    const std::size_t base = g_heap_live.load();
    g_heap_peak.store(base);
    {
      // The scope frees the tree before the next case measures its base.
      const std::optional<Value> v = parse(text);
      ASSERT_TRUE(v) << c.element;
    }
    const std::size_t used = g_heap_peak.load() - base;
    EXPECT_LE(used, text.size() / 2 * sizeof(Value) + (64u << 10)) << c.element;
  }
}

// "18446744073709551616" overflows u64 and so reads as a fraction-type number: as_f32 accepts it
// and both integer readers refuse it. "2.0" counts as a fraction despite its whole value.
TEST(JsonRead, NumbersKeepIntegerAndFractionApart) {
  struct Case {
    const char* text;
    bool u64_ok;
    std::uint64_t u;
    bool i64_ok;
    std::int64_t i;
  } cases[] = {
      {"0", true, 0, true, 0},
      {"18446744073709551615", true, UINT64_MAX, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, INT64_MAX},
      {"-9223372036854775808", false, 0, true, INT64_MIN},
      {"-1", false, 0, true, -1},
      {"18446744073709551616", false, 0, false, 0},  // beyond u64: a plain number
      {"1500.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"2.0", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(as_u64(*v).has_value(), c.u64_ok) << c.text;
    if (c.u64_ok) {
      EXPECT_EQ(*as_u64(*v), c.u) << c.text;
    }
    EXPECT_EQ(as_i64(*v).has_value(), c.i64_ok) << c.text;
    if (c.i64_ok) {
      EXPECT_EQ(*as_i64(*v), c.i) << c.text;
    }
    EXPECT_TRUE(as_f32(*v)) << c.text;
  }
}

TEST(JsonRead, FloatsRoundOnceFromTheDecimal) {
  // Halfway between two floats only when read straight from the text:
  // going through a double first would round the other way.
  auto v = parse("1.00000005960464477539062500000000001");
  ASSERT_TRUE(v);
  EXPECT_EQ(*as_f32(*v), std::nextafter(1.0f, 2.0f));
  // 1e-50 falls below the float range; the fallback sees |d| < 1 and casts it to 0.
  EXPECT_EQ(*as_f32(*parse("1e-50")), 0.0f);
  // 1e39 exceeds the largest float and has |d| >= 1, so it is refused.
  EXPECT_FALSE(as_f32(*parse("1e39")));  // would be infinite
  EXPECT_FALSE(as_f32(*parse("\"1\"")));
  EXPECT_FALSE(as_f32(*parse("true")));
}

TEST(JsonRead, ObjectsKeepRepeatedKeysAndFindTheLast) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  // Both members stay in the object; find scans from the back and so returns 2.
  ASSERT_EQ(v->object.size(), 2u);
  EXPECT_EQ(*as_u64(*v->find("a")), 2u);
  EXPECT_EQ(v->find("b"), nullptr);
}

}  // namespace
}  // namespace korvex::json
