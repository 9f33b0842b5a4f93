/*
 * Tests HostExtras by sending it page messages through did_receive_message, with fakes standing in
 * for the file dialogs, the main queue and the web view. The replies are read back from the
 * scripts the view received. Fixture builds a StudioServices on a database in a temporary folder,
 * with background analysis off, and wires it into a fresh HostExtras. A reply can only be read
 * after the main queue has run, which reply_for does. Replies from commands also need a round trip
 * on the services' thread first. The cases cover dialog answers and the grants they create, saving
 * a take, commands and refusals, messages too deep or too large, and Base64 decoding.
 */
#include "host_extras.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "studio_test_files.hpp"
#include "test_fakes.hpp"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace korvex::testing;

// Records every request and answers inside choose itself, so the answer is already delivered by
// the time choose returns.
class FakeDialogs : public FileDialogs {
 public:
  struct Asked {
    Purpose purpose;
    std::string suggested;
  };
  std::vector<Asked> asked;
  std::optional<std::string> answer_path;
  std::string answer_error;
  // Each call is answered with the same configured path and error; a nullopt path with an empty
  // error stands for a cancelled dialog.
  void choose(Purpose purpose, const std::string& suggested_name, Answer answer) override {
    asked.push_back({purpose, suggested_name});
    answer(answer_path, answer_error);
  }
};

// Member order matters: folder comes before dir, and dialogs, queue and view come before services
// and extras, so everything the constructor body uses already exists.
struct Fixture {
  Fixture() {
    StudioServices::Options o;
    o.db_path = (dir / "library.sqlite3").string();
    o.background_analysis = false;
    services = std::make_shared<StudioServices>(o);
    extras = HostExtras::create(services, &dialogs, &queue, view);
  }
  // Drops extras before services, the reverse of the order they were created in.
  ~Fixture() {
    extras.reset();
    services.reset();
  }
  // The reply the page got for `id`, after the main queue ran.
  json reply_for(const std::string& id) {
    queue.run_all();
    // Each reply is a script calling the page's response hook with the id and a single-quoted
    // string of escaped JSON; rfind at position 0 is a starts-with test.
    const std::string prefix = "window.__zantaroHostOnResponse && window.__zantaroHostOnResponse('" + id + "', '";
    for (const std::string& s : view->scripts) {
      if (s.rfind(prefix, 0) != 0) continue;
      // Drops the prefix and the last three characters, which close the quoted argument and the
      // call.
      std::string text = s.substr(prefix.size(), s.size() - prefix.size() - 3);
      std::string unescaped;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        unescaped.push_back(text[i]);
      }
      return json::parse(unescaped);
    }
    // Null when no script carried this id, as for a message without a request id.
    return nullptr;
  }

  studio_test::TempFolder folder;
  // A reference into folder, valid only because folder is declared and built first.
  const fs::path& dir = folder.path();
  FakeDialogs dialogs;
  FakeMainQueue queue;
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  std::shared_ptr<StudioServices> services;
  std::shared_ptr<HostExtras> extras;
};

TEST(HostExtras, DialogAnswersReachThePage) {
  struct Case {
    json message;
    std::optional<std::string> path;
    std::string error;
    json expected;
    FileDialogs::Purpose purpose;
  };
  const Case cases[] = {
      {{{"type", "chooseFile"}, {"purpose", "beat"}}, "/music/a.mp3", "", {{"ok", true}, {"path", "/music/a.mp3"}},
       FileDialogs::Purpose::Beat},
      {{{"type", "chooseFile"}, {"purpose", "lyrics"}}, std::nullopt, "", {{"ok", false}, {"cancelled", true}},
       FileDialogs::Purpose::Lyrics},
      {{{"type", "chooseFolder"}}, std::nullopt, "no display", {{"ok", false}, {"error", "no display"}},
       FileDialogs::Purpose::Folder},
  };
  // A fresh Fixture for each case, so each case sees exactly one dialog request.
  for (const Case& c : cases) {
    Fixture f;
    f.dialogs.answer_path = c.path;
    f.dialogs.answer_error = c.error;
    json m = c.message;
    m["requestId"] = "r1";
    f.extras->did_receive_message(m);
    ASSERT_EQ(f.dialogs.asked.size(), 1u);
    EXPECT_EQ(f.dialogs.asked[0].purpose, c.purpose);
    json reply = f.reply_for("r1");
    // A choice comes with the id the page reaches it by: the same path, the same grant.
    if (reply.contains("id")) {
      const auto grant = f.services->grants().find(reply["id"].get<std::string>());
      ASSERT_TRUE(grant);
      EXPECT_EQ(grant->path, reply["path"]);
      EXPECT_EQ(grant->kind == PathGrants::Kind::Folder, c.purpose == FileDialogs::Purpose::Folder);
      // The id has a random per-session prefix, so it is checked against the grant and then
      // removed before comparing with the fixed expectation.
      reply.erase("id");
    }
    EXPECT_EQ(reply, c.expected) << c.message.dump();
  }
}

TEST(HostExtras, SavedTakeIsWrittenWholeWhereTheSingerChose) {
  Fixture f;
  // The parent folder is created so the first save can succeed; the second save later points into
  // a folder that does not exist.
  const fs::path target = f.dir / "takes" / "my take.wav";
  fs::create_directories(target.parent_path());
  f.dialogs.answer_path = target.string();
  // "RIFF\0\x01\xff" in Base64; the suggested name tries to leave its folder.
  f.extras->did_receive_message({{"type", "saveFile"}, {"requestId", "s1"}, {"suggestedName", "../../etc/take-1.wav"},
                                 {"mimeType", "audio/wav"}, {"dataBase64", "UklGRgAB/w=="}});
  ASSERT_EQ(f.dialogs.asked.size(), 1u);
  EXPECT_EQ(f.dialogs.asked[0].purpose, FileDialogs::Purpose::SaveTake);
  // Only the last component of the suggested name reaches the dialog, so "../../etc/take-1.wav"
  // becomes "take-1.wav".
  EXPECT_EQ(f.dialogs.asked[0].suggested, "take-1.wav");
  json r = f.reply_for("s1");
  // Written by the studio: the page lists the take by this id, and may delete it.
  const auto grant = f.services->grants().find(r.value("id", ""));
  ASSERT_TRUE(grant) << r.dump();
  EXPECT_TRUE(grant->made);
  r.erase("id");
  EXPECT_EQ(r, json({{"ok", true}, {"path", target.string()}, {"folder", target.parent_path().string()}}));
  std::ifstream in(target, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string("RIFF\0\x01\xff", 7));
  // The data goes through a ".part" file that must be gone once the save finishes.
  EXPECT_FALSE(fs::exists(target.string() + ".part"));

  // A folder that is gone: an error, and nothing half-written.
  f.dialogs.answer_path = (f.dir / "gone" / "x.wav").string();
  f.extras->did_receive_message({{"type", "saveFile"}, {"requestId", "s2"}, {"dataBase64", "UklGRg=="}});
  EXPECT_EQ(f.reply_for("s2")["error"]["code"], "io_error");
  // A failed save must not create the missing folder either.
  EXPECT_FALSE(fs::exists(f.dir / "gone"));

  // Not Base64: refused before any dialog.
  f.extras->did_receive_message({{"type", "saveFile"}, {"requestId", "s3"}, {"dataBase64", "UklG*g=="}});
  EXPECT_EQ(f.reply_for("s3")["error"]["code"], "invalid_request");
  // Still two: the bad Base64 was refused without a third dialog.
  EXPECT_EQ(f.dialogs.asked.size(), 2u);
}

TEST(HostExtras, CommandsRunOnTheServicesAndOthersAreRefused) {
  Fixture f;
  f.extras->did_receive_message({{"type", "command"}, {"requestId", "c1"}, {"operation", "settings.set"},
                                 {"args", {{"name", "lang"}, {"value", "vi"}}}});
  f.extras->did_receive_message({{"type", "command"}, {"requestId", "c2"}, {"operation", "settings.get"},
                                 {"args", {{"name", "lang"}}}});
  // An operation the services do not know, and below it a message type HostExtras does not know.
  f.extras->did_receive_message({{"type", "command"}, {"requestId", "c3"}, {"operation", "player.load"}});
  f.extras->did_receive_message({{"type", "teleport"}, {"requestId", "c4"}});
  // No request id: nobody to answer, so nothing is sent.
  f.extras->did_receive_message({{"type", "command"}, {"operation", "settings.get"}});
  // An array is not a message object, and it carries no request id to answer.
  f.extras->did_receive_message(json::array());
  // Replies come from the services' thread; a round trip there flushes them.
  f.services->run("library.status", json::object());
  EXPECT_TRUE(f.reply_for("c1")["ok"].get<bool>());
  EXPECT_EQ(f.reply_for("c2")["value"], "vi");
  EXPECT_EQ(f.reply_for("c3")["error"]["code"], "unknown_operation");
  EXPECT_EQ(f.reply_for("c4")["error"]["code"], "invalid_request");
  // Four scripts in all, one for each of c1 to c4; the two messages without an id produced
  // nothing.
  EXPECT_EQ(f.view->scripts.size(), 4u);
}

// A page message nested 450,000 deep, or one too large to read, gets a
// refusal instead of a crash; the studio answers on.
TEST(HostExtras, DeepOrTooLargeMessagesAreRefused) {
  Fixture f;
  json args = json::array();
  for (int i = 0; i < 450000; ++i) {
    json outer = json::array();
    outer.push_back(std::move(args));  // moved: a copy would recurse
    args = std::move(outer);
  }
  json body = {{"type", "command"}, {"requestId", "deep"}, {"operation", "library.status"}};
  // Moved again, since copying 450,000 levels would recurse just as deeply.
  body["args"] = std::move(args);
  f.extras->did_receive_message(body);
  // A message that was too large is still answered, under the id passed with it.
  f.extras->did_receive_too_large_message("large");
  f.extras->did_receive_message({{"type", "command"}, {"requestId", "after"}, {"operation", "library.status"}});
  f.services->run("library.status", json::object());
  EXPECT_EQ(f.reply_for("deep")["error"]["code"], "invalid_request");
  EXPECT_EQ(f.reply_for("large")["error"]["code"], "invalid_request");
  // The studio keeps answering after both refusals.
  EXPECT_TRUE(f.reply_for("after")["ok"].get<bool>());
}

// Padding is optional, but a length that leaves one stray character is refused, as are newlines
// and characters outside the standard alphabet such as '-'.
TEST(HostExtras, Base64) {
  EXPECT_EQ(decode_base64(""), std::string());
  EXPECT_EQ(decode_base64("TWFu"), std::string("Man"));
  EXPECT_EQ(decode_base64("TWE="), std::string("Ma"));
  EXPECT_EQ(decode_base64("TQ"), std::string("M"));
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xfb\xff\xbf", 3));
  EXPECT_FALSE(decode_base64("T"));
  EXPECT_FALSE(decode_base64("TW\nFu"));
  EXPECT_FALSE(decode_base64("TW-u"));
}

}  // namespace
}  // namespace korvex
