#include "analysis/title_parsing.hpp"

#include <gtest/gtest.h>

#include "analysis/key_names.hpp"

namespace korvex {
namespace {

struct KeyCase {
  const char* title;
  const char* expected;  // nullptr: no key
};

TEST(ParseKeyFromTitle, Table) {
  const KeyCase cases[] = {
      // Sharps, flats and minor markers in several spellings.
      {"Tone C#m", "C#m"},
      {"TONE F#M", "F#m"},
      {"tone dbm", "C#m"},
      {"Beat - Tone Bbm", "A#m"},
      {"Tone Ebm", "D#m"},
      {"tone c#", "C#"},
      {"Tone Db", "C#"},
      {"Tone Eb", "D#"},
      {"Tone Ab", "G#"},
      {"Tone Bb", "A#"},
      {"tone c 2024", "C"},
      {"tone c-2", "C"},
      {"Song [Am] Tone Cm", "Cm"},  // table order decides, not title position
      // Two labels of one group: also there the table's order decides.
      {"Tone B - Tone Bb", "A#"},
      {"Tone Bb / Tone C", "A#"},
      {"Lien khuc (Dm)", "Dm"},
      {"[F#m] Beat", "F#m"},
      {"(c#m)", "C#m"},
      {"[G]", "G"},
      {"(Tone D)", "D"},
      // Labels the table does not know are not read as a neighbour; the
      // second pass reads them whole (see SecondPassForms).
      {"tone d#", "D#"},   // not "D": '#' follows "tone d"
      {"tone gb", "F#"},   // not "G": a letter follows "tone g"
      {"tone abm", "G#m"},
      {"xtone c", nullptr},   // a letter before the label
      {"Tone Cao", nullptr},  // a range phrase, wiped
      {"Beat Karaoke Tone Nam - Em", nullptr},
      {"no label here", nullptr},
      {"", nullptr},
      // Vietnamese titles with diacritics.
      {"Hát Tone Nữ (Tone G)", "G"},
      {"Đêm Lạnh - Tông Am", "Am"},
      {"Tông Nữ Beat Chuẩn", nullptr},
      {"Tông Gốc [Em]", "Em"},
      {"Tone Dễ Hát - Tone F", "F"},
      {"Tông A#m", "A#m"},
      // Upper-case non-ASCII letters must lower to the table's bytes.
      {"ĐÊM LẠNH - TÔNG AM", "Am"},
      {"TÔNG C#M", "C#m"},
      {"TÔNG NỮ", nullptr},
      // Non-ASCII neighbours: letters glue, other symbols separate.
      {"Tone Cá", nullptr},
      {"Đtone c", nullptr},
      {"Tone C\u2014remix", "C"},
      {"Tone C\u266f", "C"},
      // Accents as combining marks are not normalised, so "tông" misses.
      {"To\u0302ng Am", nullptr},
      // A rejected occurrence does not hide a later one of the same label.
      {"tone cx / tone c", "C"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.title);
    const auto got = parse_key_from_title(c.title);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.expected);
    }
  }
}

void expect_keys(const KeyCase* begin, const KeyCase* end) {
  for (const KeyCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->title);
    EXPECT_EQ(parse_key_from_title(c->title).value_or("(none)"),
              c->expected == nullptr ? "(none)" : c->expected);
  }
}

// Labels people write that the key table has no entry for.
TEST(ParseKeyFromTitle, SecondPassForms) {
  const KeyCase cases[] = {
      // A sharp or flat after "tone" / "tông", major or minor.
      {"Tone G#", "G#"},
      {"Beat Tone D# - 120bpm", "D#"},
      {"Tone A# Beat", "A#"},
      {"Tone Gb", "F#"},
      {"Tone Abm", "G#m"},
      {"tone gbm", "F#m"},
      {"Tông A#m", "A#m"},
      {"Tông Ebm (Beat)", "D#m"},
      {"Tông Db", "C#"},
      {"TÔNG G#", "G#"},
      {"Tone: Am", "Am"},
      {"Tone: Bb", "A#"},
      // A range word, then the key.
      {"Tone Nữ Gm", "Gm"},
      {"Tone Nam Am", "Am"},
      {"Tone Nu C#m - Beat", "C#m"},
      {"Tông Nam Bb", "A#"},
      {"Tông Nữ Dm", "Dm"},
      {"Beat Tone Nam Em (Remix)", "Em"},
      {"Tone Nữ G# Beat Chuẩn", "G#"},  // a sharp is no word: words may follow
      // "Key".
      {"Key: Ab", "G#"},
      {"KEY: F#m", "F#m"},
      {"Song (Key: A) 90bpm", "A"},
      {"Key Bb", "A#"},
      {"Key of E minor", "Em"},
      {"Key: A minor", "Am"},
      // "major" / "minor" written out.
      {"Bb major", "A#"},
      {"C# minor", "C#m"},
      {"Song - Eb Major - 98bpm", "D#"},
      {"Ab minor", "G#m"},
      {"F sharp minor", "F#m"},
      {"A flat major beat", "G#"},
      {"Nocturne in A Minor", "Am"},
      {"Concerto in E minor (piano)", "Em"},
      {"D major", "D"},
      // Vietnamese note names with their mode, with and without diacritics.
      {"La thứ", "Am"},
      {"Đô trưởng", "C"},
      {"Bài Hát - Rê thứ", "Dm"},
      {"Sol trưởng", "G"},
      {"Son trưởng beat", "G"},
      {"Si thứ", "Bm"},
      {"Fa# thứ", "F#m"},
      {"Fa thăng thứ", "F#m"},
      {"Si giáng trưởng", "A#"},
      {"Mib trưởng", "D#"},
      {"Do # thứ", "C#m"},
      {"LA THỨ", "Am"},
      {"ĐÔ TRƯỞNG", "C"},
      {"La thu", "Am"},
      {"Do truong", "C"},
      {"Mi thu - Beat", "Em"},
      {"Re truong (Beat)", "D"},
      {"Sol thang thu", "G#m"},
      {"Si giang truong", "A#"},
      // Between two such labels the first in the title decides.
      {"Bb major / Key: C", "A#"},
  };
  expect_keys(std::begin(cases), std::end(cases));
}

// Near misses: words and spellings that look like a label but are not one.
TEST(ParseKeyFromTitle, SecondPassNearMisses) {
  const KeyCase cases[] = {
      {"Beat Karaoke Tone Nam - Em", nullptr},  // something other than space between
      {"Tone Nam - Am", nullptr},
      {"Tone - G#", nullptr},
      {"xtone c", nullptr},
      {"xtone g#", nullptr},
      {"Tone Gbx", nullptr},
      {"Tone Cao", nullptr},
      {"Tone E#", nullptr},  // white-key sharps and flats are not read
      {"Tone Cb", nullptr},
      {"Fb major", nullptr},
      // The key after a range word may start the song's name.
      {"Tone Nam Em Của Ngày Hôm Qua", nullptr},
      {"Tone Nu Em Gai Mua", nullptr},
      {"Tone Nữ A Di Đà Phật", nullptr},
      // "a" and "am" as English words.
      {"A Minor Incident", nullptr},
      {"A Major Problem", nullptr},
      {"Skeleton Key A Tribute", nullptr},
      {"Em minor", nullptr},
      {"Monkey: Ab", nullptr},
      {"Sonata minor", nullptr},
      {"Bbmajor", nullptr},
      // Note names as everyday words.
      {"La Vie En Rose", nullptr},
      {"Mi Amor", nullptr},
      {"Si", nullptr},
      {"Re", nullptr},
      {"Do Re Mi", nullptr},
      {"Si Em Ơi", nullptr},
      {"Tình Yêu Là Thứ Gì", nullptr},  // "là", not "la"
      {"Tinh Yeu La Thu Gi", nullptr},  // "thu" followed by a word
      {"Lần Thứ Hai", nullptr},
      {"Do Trường Học", nullptr},
      {"Do Truong Hoc", nullptr},
      {"La la thứa", nullptr},
      {"To\u0302ng A#m", nullptr},  // combining accent: not "tông"
  };
  expect_keys(std::begin(cases), std::end(cases));
}

// Where the key table matches, the second pass is never asked.
TEST(ParseKeyFromTitle, TableResultStandsOverSecondPass) {
  const KeyCase cases[] = {
      {"Bb major - Tone C", "C"},
      {"Tone A minor", "A"},       // "tone a" is a table entry
      {"La thứ [Em]", "Em"},
      {"Key: G# (Tone D)", "D"},
      {"Tone G\u266fm", "G"},      // '\u266f' is not '#': "tone g" stands
  };
  expect_keys(std::begin(cases), std::end(cases));
}

struct BpmCase {
  const char* title;
  std::optional<std::uint32_t> expected;
};

TEST(ParseBpmFromTitle, Table) {
  const BpmCase cases[] = {
      {"Song 128 BPM", 128},
      {"tempo-120bpm", 120},
      {"bpm: 100", 100},
      {"Vol 2 bpm 90", 90},  // previous number out of range, next one taken
      {"Song 0128 BPM", 128},
      {"55 bpm", 55},
      {"190BPM", 190},
      {"Nhịp độ120bpm", 120},  // accented letters separate tokens
      {"Hát 90 BPM Tông Am", 90},
      {"bpm 100 then 120 bpm", 100},
      {"200 bpm", std::nullopt},
      {"191 bpm", std::nullopt},
      {"45bpm", std::nullopt},
      {"54 bpm", std::nullopt},
      {"abc120bpm", std::nullopt},
      {"bpm", std::nullopt},
      {"99999999999bpm", std::nullopt},  // does not fit 32 bits
      {"120 bpmx", std::nullopt},
      {"Song 120", std::nullopt},
      {"", std::nullopt},
  };
  for (const BpmCase& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parse_bpm_from_title(c.title), c.expected);
  }
}

TEST(ScaleInfoFromShortKey, Table) {
  struct Case {
    const char* text;
    std::size_t index;
    bool minor;
    const char* scale_id;
  };
  const Case cases[] = {
      {"C#m", 1, true, "C#_Minor"},
      {"Bbm", 10, true, "A#_Minor"},
      {"Db", 1, false, "C#_Major"},
      {"Gb", 6, false, "F#_Major"},
      {"Ebm", 3, true, "D#_Minor"},
      {"G_Minor", 7, true, "G_Minor"},
      {"E Major", 4, false, "E_Major"},
      {"B Minor", 11, true, "B_Minor"},
      {"  F#m  ", 6, true, "F#_Minor"},
      {"\u00a0Am\u3000", 9, true, "A_Minor"},  // Unicode white space trimmed
      {"c#m", 2, true, "D_Minor"},             // case-sensitive lookup
      {"H", 2, false, "D_Major"},
      {"C##", 2, false, "D_Major"},
      {"", 2, false, "D_Major"},
      {"Minor", 2, true, "D_Minor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ScaleInfo info = scale_info_from_short_key(c.text);
    EXPECT_EQ(info.key_index, c.index);
    EXPECT_EQ(info.minor, c.minor);
    EXPECT_EQ(info.scale_id, c.scale_id);
  }
}

// Every short name the title parser can return reads back as its own key.
TEST(ScaleInfoFromShortKey, RoundTripsEveryKeyName) {
  for (std::size_t key = 0; key < 12; ++key) {
    for (bool minor : {false, true}) {
      const ScaleInfo info = scale_info_from_short_key(key_name(key, minor));
      EXPECT_EQ(info.key_index, key);
      EXPECT_EQ(info.minor, minor);
      EXPECT_EQ(info.scale_id, scale_id_for(key, minor));
    }
  }
}

}  // namespace
}  // namespace korvex
