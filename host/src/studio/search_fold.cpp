/*
 * Folds text for search with ICU: UTF-8 is read into UTF-16, fully case-folded and decomposed with
 * NFD so accents become separate marks. The nonspacing marks are then dropped and đ is mapped to d
 * before converting back to UTF-8.
 */
#include "search_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace korvex {

std::string fold_for_search(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.foldCase();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfd->normalize(s, status);
    // If NFD is unavailable or fails, the case-folded text is kept with its accents.
    if (U_SUCCESS(status)) s = decomposed;
  }
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    // Case folding already turned Đ into đ, so one check covers both; "ữ" decomposes to u plus two
    // marks and leaves "u".
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (c == 0x0111) c = 'd';  // đ has no decomposition to strip
    out.append(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace korvex
