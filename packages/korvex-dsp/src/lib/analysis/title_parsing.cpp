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

// ---- Second pass: labels the key table has no entry for ----------------
//
// Read word by word on the lower-cased title (range phrases not wiped, so
// "tone nữ gm" keeps its key). A word is a run of letters and '#', so
// "g#m" is one word and "xtone" never reads as "tone".

struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<Word> split_words(const std::string& s) {
  std::vector<Word> words;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  bool in_word = false;
  while (i < n) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    const bool part = c == '#' || is_alphabetic(c);
    if (part && !in_word) words.push_back({static_cast<std::size_t>(at), 0});
    if (!part && in_word) words.back().end = static_cast<std::size_t>(at);
    in_word = part;
  }
  if (in_word) words.back().end = s.size();
  return words;
}

// Only white space, and at most `colons` colons, between byte a and b; at
// least one character.
bool plain_gap(const std::string& s, std::size_t a, std::size_t b, int colons) {
  if (a >= b) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(a);
  while (i < static_cast<int32_t>(b)) {
    UChar32 c = 0;
    U8_NEXT(p, i, static_cast<int32_t>(b), c);
    if (c == ':' && colons > 0) {
      --colons;
    } else if (!is_white_space(c)) {
      return false;
    }
  }
  return true;
}

// No further word follows the label: after white space comes the end, a
// digit or punctuation. Keeps "Tone Nam Em Của Ngày Hôm Qua" (the song
// "Em ...") and "A Minor Incident" from reading as keys.
bool label_ends_at(const std::string& s, std::size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  auto i = static_cast<int32_t>(pos);
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (is_white_space(c)) continue;
    return !is_alphabetic(c);
  }
  return true;
}

struct FoundKey {
  std::size_t index = 0;
  bool minor = false;
  bool word_like = false;   // also an everyday word: "a", "e", "am", "em"
  bool mode_word = false;   // "major" or "minor" written out
  std::size_t next = 0;     // first word after the label
  std::size_t end = 0;      // byte just after the label
};

// Sharps and flats that name a white key (E#, B#, Cb, Fb) are not read:
// nobody labels a backing track with them, and "fb" is a word of its own.
std::optional<std::size_t> altered(std::size_t natural, int shift) {
  if (shift > 0 && (natural == 4 || natural == 11)) return std::nullopt;
  if (shift < 0 && (natural == 0 || natural == 5)) return std::nullopt;
  return (natural + static_cast<std::size_t>(12 + shift)) % 12;
}

std::optional<std::size_t> letter_index(char ch) {
  switch (ch) {
    case 'c': return 0;
    case 'd': return 2;
    case 'e': return 4;
    case 'f': return 5;
    case 'g': return 7;
    case 'a': return 9;
    case 'b': return 11;
    default: return std::nullopt;
  }
}

// "g#", "abm", "c", "em": a letter, an optional '#' or 'b', an optional
// 'm'; then "sharp"/"flat" and "major"/"minor" as words where they fit.
std::optional<FoundKey> read_letter_key(const std::string& s, const std::vector<Word>& words,
                                        std::size_t w) {
  const std::string_view t(s.data() + words[w].begin, words[w].end - words[w].begin);
  if (t.empty()) return std::nullopt;
  const auto natural = letter_index(t[0]);
  if (!natural) return std::nullopt;
  std::size_t k = 1;
  int shift = 0;
  if (k < t.size() && (t[k] == '#' || t[k] == 'b')) shift = t[k++] == '#' ? 1 : -1;
  bool minor = false;
  if (k < t.size() && t[k] == 'm') {
    minor = true;
    ++k;
  }
  if (k != t.size()) return std::nullopt;

  FoundKey key;
  key.word_like = t == "a" || t == "e" || t == "am" || t == "em";
  key.next = w + 1;
  key.end = words[w].end;
  auto word_at = [&](std::size_t i) {
    return std::string_view(s.data() + words[i].begin, words[i].end - words[i].begin);
  };
  auto next_word_is = [&](std::string_view a, std::string_view b) -> bool {
    if (key.next >= words.size() || !plain_gap(s, key.end, words[key.next].begin, 0)) return false;
    const std::string_view n = word_at(key.next);
    return n == a || n == b;
  };
  if (shift == 0 && !minor && t.size() == 1 && next_word_is("sharp", "flat")) {
    shift = word_at(key.next) == "sharp" ? 1 : -1;
    key.word_like = false;
    key.end = words[key.next++].end;
  }
  if (!minor && next_word_is("major", "minor")) {
    minor = word_at(key.next) == "minor";
    key.mode_word = true;
    key.end = words[key.next++].end;
  }
  const auto index = shift == 0 ? natural : altered(*natural, shift);
  if (!index) return std::nullopt;
  key.index = *index;
  key.minor = minor;
  return key;
}

struct Solfege {
  std::string_view name;
  std::size_t index;
};

constexpr Solfege kSolfege[] = {
    {"đô", 0}, {"do", 0}, {"rê", 2},  {"re", 2},  {"mi", 4}, {"fa", 5},
    {"son", 7}, {"sol", 7}, {"la", 9}, {"si", 11},
};

std::optional<std::size_t> solfege_index(std::string_view t) {
  for (const Solfege& n : kSolfege) {
    if (t == n.name) return n.index;
  }
  return std::nullopt;
}

// "la thứ", "đô trưởng", "fa# thứ", "si giáng trưởng", "la thu" (without
// diacritics). The note names are everyday words ("la", "si", "do"), so
// the mode word must follow; written without diacritics "thu" (autumn)
// and "truong" (school) are words too, so those must end the label.
std::optional<FoundKey> read_solfege_key(const std::string& s, const std::vector<Word>& words,
                                         std::size_t w) {
  auto word_at = [&](std::size_t i) {
    return std::string_view(s.data() + words[i].begin, words[i].end - words[i].begin);
  };
  std::string_view t = word_at(w);
  int shift = 0;
  auto natural = solfege_index(t);
  if (!natural && t.size() > 1) {
    const char last = t.back();
    if (last == '#' || last == 'b') {
      natural = solfege_index(t.substr(0, t.size() - 1));
      shift = last == '#' ? 1 : -1;
    }
  }
  if (!natural) return std::nullopt;

  std::size_t next = w + 1;
  auto next_word = [&]() -> std::optional<std::string_view> {
    if (next >= words.size() || !plain_gap(s, words[next - 1].end, words[next].begin, 0)) return std::nullopt;
    return word_at(next);
  };
  if (shift == 0) {
    if (const auto a = next_word()) {
      if (*a == "#" || *a == "thăng" || *a == "thang") shift = 1;
      if (*a == "b" || *a == "giáng" || *a == "giang") shift = -1;
      if (shift != 0) ++next;
    }
  }
  const auto mode = next_word();
  if (!mode) return std::nullopt;
  bool minor = false;
  bool bare = false;
  if (*mode == "thứ") {
    minor = true;
  } else if (*mode == "thu") {
    minor = bare = true;
  } else if (*mode == "truong") {
    bare = true;
  } else if (*mode != "trưởng") {
    return std::nullopt;
  }
  const std::size_t end = words[next].end;
  if (bare && !label_ends_at(s, end)) return std::nullopt;
  const auto index = shift == 0 ? natural : altered(*natural, shift);
  if (!index) return std::nullopt;
  FoundKey key;
  key.index = *index;
  key.minor = minor;
  key.next = next + 1;
  key.end = end;
  return key;
}

// The label at word w, if one starts there:
//   "tone g#", "tông a#m", "tone: abm"    a key after tone / tông;
//   "tone nữ gm", "tone nam am"           a range word, then a key;
//   "key: ab", "key of c# minor"          a key after "key";
//   "bb major", "c# minor", "f sharp minor";
//   "la thứ", "đô trưởng", "do truong".
// Keys that are everyday words ("a", "em", ...) need the label to end
// unless "tone" or "key:" stands just before them.
std::optional<FoundKey> label_at(const std::string& s, const std::vector<Word>& words, std::size_t w) {
  const std::string_view t(s.data() + words[w].begin, words[w].end - words[w].begin);
  const bool tone = t == "tone" || t == "tông";
  if (tone || t == "key") {
    std::size_t k = w + 1;
    if (k >= words.size()) return std::nullopt;
    if (!plain_gap(s, words[w].end, words[k].begin, 1)) return std::nullopt;
    const bool colon = !plain_gap(s, words[w].end, words[k].begin, 0);
    bool guarded = tone || colon;
    const std::string_view qualifier(s.data() + words[k].begin, words[k].end - words[k].begin);
    const bool skip = tone ? (qualifier == "nam" || qualifier == "nữ" || qualifier == "nu")
                           : qualifier == "of";
    if (skip) {
      if (k + 1 >= words.size() || !plain_gap(s, words[k].end, words[k + 1].begin, 0)) return std::nullopt;
      ++k;
      // After a range word the key may be the first word of the song's name.
      if (tone) guarded = false;
    }
    auto key = read_letter_key(s, words, k);
    if (!key) return std::nullopt;
    if (!guarded && key->word_like && !label_ends_at(s, key->end)) return std::nullopt;
    return key;
  }
  if (auto key = read_letter_key(s, words, w)) {
    if (!key->mode_word) return std::nullopt;
    if (key->word_like && !label_ends_at(s, key->end)) return std::nullopt;
    return key;
  }
  return read_solfege_key(s, words, w);
}

// The first label, by position in the title, that the key table lacks.
std::optional<std::string> second_pass_key(const std::string& lowered) {
  const std::vector<Word> words = split_words(lowered);
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (const auto key = label_at(lowered, words, w)) return std::string(key_name(key->index, key->minor));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_key_from_title(std::string_view title) {
  const std::string lowered = lower_case(title);
  std::string text = lowered;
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
  return second_pass_key(lowered);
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
