/*
 * Checks and repairs UTF-8 byte strings: sequence_length measures one well-formed sequence,
 * is_valid_utf8 walks the whole text with it, and valid_utf8 copies each well-formed sequence
 * while turning every stray byte into U+FFFD.
 */
#include "utf8.hpp"

namespace korvex {
namespace {

// Length of the well-formed sequence at p, or 0 when the bytes there are not one.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  int extra = 0;
  // Narrower second-byte bounds reject overlong forms (E0, F0), surrogates (ED) and code points
  // above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A lead byte needs extra bytes after it: for "a\xE2\x80", p at E2 has end - p = 2 and extra =
  // 2, so it returns 0.
  if (end - p <= extra) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int k = 2; k <= extra; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return static_cast<std::size_t>(extra) + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  while (p < end) {
    const std::size_t n = sequence_length(p, end);
    if (n == 0) {
      // Only one byte is replaced before trying again: E2 28 A1 becomes U+FFFD, '(' and U+FFFD.
      out += "\xEF\xBF\xBD";
      ++p;
    } else {
      out.append(text.substr(static_cast<std::size_t>(p - begin), n));
      p += n;
    }
  }
  return out;
}

}  // namespace korvex
