/*
 * Checks escape_single_quoted against a table of inputs: plain JSON, quotes, control bytes, line
 * and paragraph separators, and non-ASCII text left untouched. It then checks the exact texts that
 * both script builders produce.
 */
#include "script_text.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

// input and expected are std::string, so a case can hold a NUL when it is built with an explicit
// length.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the case in failure output instead of printing its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, EscapesForSingleQuotedLiteral) {
  EXPECT_EQ(escape_single_quoted(GetParam().input), GetParam().expected);
}

// NearSeparatorUnchanged uses U+2027 and U+202A, whose bytes differ from the separators only in
// the last byte, so only an exact match gets escaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTest,
    ::testing::Values(
        EscapeCase{"Plain", R"({"ok":true})", R"({"ok":true})"},
        EscapeCase{"Quote", "It's", R"(It\'s)"},
        EscapeCase{"Backslash", R"(a\b)", R"(a\\b)"},
        // The backslash pass comes first: an escaped quote in the input must
        // not turn into a closing quote.
        EscapeCase{"BackslashThenQuote", R"(\')", R"(\\\')"},
        EscapeCase{"JsonEscapedQuote", R"({"m":"say \"hi\""})", R"({"m":"say \\"hi\\""})"},
        EscapeCase{"LineBreaks", "a\nb\rc", R"(a\nb\rc)"},
        EscapeCase{"OtherControls", std::string("a\tb\0c", 5), R"(a\u0009b\u0000c)"},
        EscapeCase{"LineAndParagraphSeparators", "x\u2028y\u2029z", R"(x\u2028y\u2029z)"},
        EscapeCase{"SeparatorsAtTheEnd", "x\u2029\u2028", R"(x\u2029\u2028)"},
        EscapeCase{"SeparatorAlone", "\u2029", R"(\u2029)"},
        EscapeCase{"NonAsciiUnchanged", "Sân khấu 3D — “vang” 🎤", "Sân khấu 3D — “vang” 🎤"},
        EscapeCase{"NearSeparatorUnchanged", "\u2027\u202A", "\u2027\u202A"},
        EscapeCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptText, ResponseCallbackCarriesEscapedIdAndReply) {
  // The reply's JSON double quotes stay as they are; only the single quotes in the id and the
  // reply gain a backslash.
  EXPECT_EQ(response_callback_script("req-'1'", R"({"error":"It's","ok":false})"),
            R"(window.__zantaroMobileOnResponse && window.__zantaroMobileOnResponse('req-\'1\'', '{"error":"It\'s","ok":false}');)");
}

TEST(ScriptText, PushPacketText) {
  EXPECT_EQ(push_packet_script("primary", 1, 1, 960, "AAAA"),
            "window.__zantaroMobilePushPacket && window.__zantaroMobilePushPacket("
            "'primary',1,1,48000,2,960,'AAAA');");
  // The largest uint64_t sequence prints in full, and an empty Base64 payload still gets its
  // quotes.
  EXPECT_EQ(push_packet_script("backing", 18446744073709551615ull, 0, 500, ""),
            "window.__zantaroMobilePushPacket && window.__zantaroMobilePushPacket("
            "'backing',18446744073709551615,0,48000,2,500,'');");
}

}  // namespace
}  // namespace korvex
