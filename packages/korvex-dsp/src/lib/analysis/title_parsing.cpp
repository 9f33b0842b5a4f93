#include "analysis/title_parsing.hpp"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <limits>
#include <vector>

#include "analysis/key_names.hpp"

namespace korvex {
namespace {

// Version and singer-range labels ("male key", "original key", ...) that
// would otherwise read as a key: "tone nam" must not become "tone n...".
constexpr std::array<std::string_view, 25> kFillerPhrases = {
    "tone gốc",   "tone goc",  "tone nam",   "tone nữ",     "tone nu",
    "tone chuẩn", "tone chuan", "tone cao",  "tone thấp",   "tone thap",
    "tone trầm",  "tone tram", "tone đơn",   "tone don",    "tone đôi",
    "tone doi",   "tone song ca", "tone dễ hát", "tone de hat", "tone bắc",
    "tone bac",   "tông gốc",  "tông nam",   "tông nữ",     "tông chuẩn",
};

struct KeyPhrase {
  std::string_view pattern;
  std::string_view result;
};

// Priority order: the first pattern found anywhere in the title decides.
constexpr std::array<KeyPhrase, 70> kKeyPhrases = {{
    {"tone c#m", "C#m"},
    {"tone dbm", "C#m"},
    {"tone f#m", "F#m"},
    {"tone g#m", "G#m"},
    {"tone bbm", "A#m"},
    {"tone a#m", "A#m"},
    {"tone ebm", "D#m"},
    {"tone d#m", "D#m"},
    {"tone cm", "Cm"},
    {"tone dm", "Dm"},
    {"tone em", "Em"},
    {"tone fm", "Fm"},
    {"tone gm", "Gm"},
    {"tone am", "Am"},
    {"tone bm", "Bm"},
    {"tone c#", "C#"},
    {"tone db", "C#"},
    {"tone eb", "D#"},
    {"tone f#", "F#"},
    {"tone ab", "G#"},
    {"tone bb", "A#"},
    {"tone c", "C"},
    {"tone d", "D"},
    {"tone e", "E"},
    {"tone f", "F"},
    {"tone g", "G"},
    {"tone a", "A"},
    {"tone b", "B"},
    {"tông c#m", "C#m"},
    {"tông f#m", "F#m"},
    {"tông g#m", "G#m"},
    {"tông bbm", "A#m"},
    {"tông cm", "Cm"},
    {"tông dm", "Dm"},
    {"tông em", "Em"},
    {"tông fm", "Fm"},
    {"tông gm", "Gm"},
    {"tông am", "Am"},
    {"tông bm", "Bm"},
    {"tông c", "C"},
    {"tông d", "D"},
    {"tông e", "E"},
    {"tông f", "F"},
    {"tông g", "G"},
    {"tông a", "A"},
    {"tông b", "B"},
    {"[am]", "Am"},
    {"(am)", "Am"},
    {"[dm]", "Dm"},
    {"(dm)", "Dm"},
    {"[em]", "Em"},
    {"(em)", "Em"},
    {"[gm]", "Gm"},
    {"(gm)", "Gm"},
    {"[cm]", "Cm"},
    {"(cm)", "Cm"},
    {"[bm]", "Bm"},
    {"(bm)", "Bm"},
    {"[f#m]", "F#m"},
    {"(f#m)", "F#m"},
    {"[c#m]", "C#m"},
    {"(c#m)", "C#m"},
    {"[c]", "C"},
    {"(tone c)", "C"},
    {"[g]", "G"},
    {"(tone g)", "G"},
    {"[f]", "F"},
    {"(tone f)", "F"},
    {"[d]", "D"},
    {"(tone d)", "D"},
}};

std::string lower_case(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return {};
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_alphabetic(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// Code point ending just before byte `pos`, or a space at the start.
UChar32 char_before(const std::string& s, std::size_t pos) {
  if (pos == 0) return ' ';
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_PREV(p, 0, i, c);
  return c;
}

// Code point starting at byte `pos`, or a space at the end.
UChar32 char_at(const std::string& s, std::size_t pos) {
  if (pos >= s.size()) return ' ';
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

void replace_all_with_space(std::string& s, std::string_view phrase) {
  std::string out;
  std::size_t from = 0;
  std::size_t at = s.find(phrase);
  if (at == std::string::npos) return;
  while (at != std::string::npos) {
    out.append(s, from, at - from);
    out.push_back(' ');
    from = at + phrase.size();
    at = s.find(phrase, from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

bool is_ascii_alnum(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// Decimal digits only, fitting 32 bits (leading zeros allowed).
std::optional<std::uint32_t> parse_u32(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> accepted_bpm(std::string_view t) {
  auto v = parse_u32(t);
  if (v && *v >= 55 && *v <= 190) return v;
  return std::nullopt;
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(p, next, n, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(p, begin, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void strip_suffix_repeats(std::string_view& s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
}

}  // namespace

std::optional<std::string> parse_key_from_title(std::string_view title) {
  std::string text = lower_case(title);
  for (std::string_view phrase : kFillerPhrases) replace_all_with_space(text, phrase);

  for (const KeyPhrase& kp : kKeyPhrases) {
    std::size_t at = text.find(kp.pattern);
    while (at != std::string::npos) {
      const std::size_t end = at + kp.pattern.size();
      const UChar32 before = char_before(text, at);
      const UChar32 after = char_at(text, end);
      if (!is_alphabetic(before) && !is_alphabetic(after) && after != '#') {
        return std::string(kp.result);
      }
      at = text.find(kp.pattern, end);
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_bpm_from_title(std::string_view title) {
  const std::string text = lower_case(title);
  std::vector<std::string_view> tokens;
  const std::string_view view(text);
  std::size_t k = 0;
  while (k < view.size()) {
    if (!is_ascii_alnum(view[k])) {
      ++k;
      continue;
    }
    std::size_t j = k;
    while (j < view.size() && is_ascii_alnum(view[j])) ++j;
    tokens.push_back(view.substr(k, j - k));
    k = j;
  }

  for (std::size_t t = 0; t < tokens.size(); ++t) {
    const std::string_view tok = tokens[t];
    if (tok.size() > 3 && tok.ends_with("bpm")) {
      if (auto v = accepted_bpm(tok.substr(0, tok.size() - 3))) return v;
    } else if (tok == "bpm") {
      if (t > 0) {
        if (auto v = accepted_bpm(tokens[t - 1])) return v;
      }
      if (t + 1 < tokens.size()) {
        if (auto v = accepted_bpm(tokens[t + 1])) return v;
      }
    }
  }
  return std::nullopt;
}

ScaleInfo scale_info_from_short_key(std::string_view key) {
  std::string_view s = trim(key);
  const bool minor = s.ends_with("m") || (s.size() >= 6 && s.find("Minor") != std::string_view::npos) ||
                     s == "Minor";
  strip_suffix_repeats(s, "Minor");
  strip_suffix_repeats(s, "Major");
  strip_suffix_repeats(s, "_");
  strip_suffix_repeats(s, "m");
  s = trim(s);

  struct Name {
    std::string_view text;
    std::size_t index;
  };
  static constexpr Name kNames[] = {
      {"C", 0},  {"D", 2},   {"E", 4},  {"F", 5},   {"G", 7},  {"A", 9},   {"B", 11},
      {"C#", 1}, {"Db", 1},  {"D#", 3}, {"Eb", 3},  {"F#", 6}, {"Gb", 6},  {"G#", 8},
      {"Ab", 8}, {"A#", 10}, {"Bb", 10},
  };
  std::size_t index = 2;
  for (const Name& n : kNames) {
    if (s == n.text) {
      index = n.index;
      break;
    }
  }
  return ScaleInfo{index, minor, scale_id_for(index, minor)};
}

}  // namespace korvex
