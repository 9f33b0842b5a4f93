/*
 * Tests parse_invoke_message with a table of message bodies, each expecting either a dropped
 * message or a request id and the args of the command. Separate tests cover the depth bound on
 * args and the strict UTF-8 serialiser. The command is checked by parsing command_text back.
 */
#include "invoke_request.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using nlohmann::json;

struct MessageCase {
  const char* name;
  json body;
  // Null when the message must be dropped.
  json expected_args;
  const char* expected_id = "";
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class InvokeMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(InvokeMessage, ValidatesAndBuildsCommand) {
  const MessageCase& c = GetParam();
  const auto request = parse_invoke_message(c.body);
  // A null expected_args, as in the rejection cases, means the parser must return nullopt.
  if (c.expected_args.is_null()) {
    EXPECT_FALSE(request.has_value());
    return;
  }
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->request_id, c.expected_id);
  const json command = json::parse(request->command_text);
  ASSERT_TRUE(command.is_object());
  // Exactly two members: extra members of the message, such as "extra" in one case, must not reach
  // the command.
  EXPECT_EQ(command.size(), 2u);
  EXPECT_EQ(command.at("operation"), c.body.at("operation"));
  EXPECT_EQ(command.at("args"), c.expected_args);
}

const json kEmpty = json::object();

// The last argument names each instantiated test after its case, so case names must be unique and
// valid as test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeMessage,
    ::testing::Values(
        MessageCase{"Full",
                    {{"type", "invoke"}, {"requestId", "r1"}, {"operation", "audio.korvex.setParams"},
                     {"args", {{"params", {{"bpm", 96}}}}}},
                    {{"params", {{"bpm", 96}}}}, "r1"},
        MessageCase{"NoArgs", {{"type", "invoke"}, {"requestId", "r2"}, {"operation", "player.status"}},
                    kEmpty, "r2"},
        MessageCase{"ArgsList",
                    {{"type", "invoke"}, {"requestId", "r3"}, {"operation", "player.status"},
                     {"args", {1, 2}}},
                    kEmpty, "r3"},
        MessageCase{"ArgsNull",
                    {{"type", "invoke"}, {"requestId", "r4"}, {"operation", "x"}, {"args", nullptr}},
                    kEmpty, "r4"},
        MessageCase{"ExtraMembersIgnored",
                    {{"type", "invoke"}, {"requestId", "r5"}, {"operation", "x"}, {"extra", 1},
                     {"args", {{"a", "Sân"}}}},
                    {{"a", "Sân"}}, "r5"},
        MessageCase{"EmptyIdAccepted", {{"type", "invoke"}, {"requestId", ""}, {"operation", "x"}},
                    kEmpty, ""},
        MessageCase{"TypeCaseDiffers", {{"type", "Invoke"}, {"requestId", "r"}, {"operation", "x"}},
                    nullptr},
        MessageCase{"TypeMissing", {{"requestId", "r"}, {"operation", "x"}}, nullptr},
        MessageCase{"TypeNotText", {{"type", 1}, {"requestId", "r"}, {"operation", "x"}}, nullptr},
        MessageCase{"NumericRequestId", {{"type", "invoke"}, {"requestId", 7}, {"operation", "x"}},
                    nullptr},
        MessageCase{"RequestIdMissing", {{"type", "invoke"}, {"operation", "x"}}, nullptr},
        MessageCase{"OperationMissing", {{"type", "invoke"}, {"requestId", "r"}}, nullptr},
        MessageCase{"OperationNotText",
                    {{"type", "invoke"}, {"requestId", "r"}, {"operation", {{"name", "x"}}}},
                    nullptr},
        MessageCase{"BodyArray", json::array({"invoke"}), nullptr},
        MessageCase{"BodyText", "invoke", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InvokeMessage, ArgumentsNestedPastTheBoundAreMarkedTooDeep) {
  // Parsed from text: copying a value this deep would itself recurse.
  const auto message = [](int levels) {
    // Levels counts args itself: args is an object holding n nested arrays. For example, levels 3
    // gives n 2 and {"a":[[]]}, which is three levels deep.
    const auto n = static_cast<std::size_t>(levels - 1);
    return json::parse(R"({"type":"invoke","requestId":"r","operation":"x","args":{"a":)" +
                       std::string(n, '[') + std::string(n, ']') + "}}");
  };
  struct Case {
    int levels;  // of "args", itself included
    bool too_deep;
  };
  // 127 levels is the deepest accepted and 128 the first refused. 100000 checks that the iterative
  // walk handles a depth far beyond the bound.
  for (const Case c : {Case{1 + 1, false}, Case{kMaxArgsDepth, false}, Case{kMaxArgsDepth + 1, true},
                       Case{100000, true}}) {
    SCOPED_TRACE(c.levels);
    const auto request = parse_invoke_message(message(c.levels));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->request_id, "r");
    EXPECT_EQ(request->too_deep, c.too_deep);
    // A too-deep request carries only its id and operation, while an accepted one always has
    // command text.
    EXPECT_EQ(request->command_text.empty(), c.too_deep);
  }
}

TEST(InvokeMessageSerialiser, TextThatIsNotUtf8IsDropped) {
  // The operation holds a byte that is not UTF-8, so the strict dump throws and the message is
  // dropped rather than repaired.
  const json body = {{"type", "invoke"}, {"requestId", "r"}, {"operation", std::string("\xFF")}};
  EXPECT_FALSE(parse_invoke_message(body).has_value());
}

}  // namespace
}  // namespace korvex
