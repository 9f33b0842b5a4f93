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
      // Labels the table does not know are refused, not read as a neighbour.
      {"tone d#", nullptr},   // "tone d" followed by '#'
      {"tone gb", nullptr},   // "tone g" followed by a letter
      {"tone abm", nullptr},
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
      {"Tông A#m", nullptr},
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
