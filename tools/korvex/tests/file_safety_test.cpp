// korvex render never harms a file it was given or one it would replace:
// an output that is an input is refused, and an output appears only whole.
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "cli_test_support.hpp"
#include "json/json.hpp"

namespace korvex::cli::test {
namespace {

class FileSafetyTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    write_wav(path("vocal.wav"), voice_like(24000), 1);
    write_wav(path("beat.wav"), beat_like(48000, 100.0), 2);
    std::ofstream(path("p.json")) << R"({"bpm": 96})";
    fs::create_directory(path("sub"));
  }

  // Every file in the folder with its size and a digest of its bytes
  // (readable when a comparison fails).
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> all;
    for (const std::string& name : listing()) {
      if (!fs::is_regular_file(path(name))) continue;
      const std::string bytes = read_text(path(name));
      all[name] = std::to_string(bytes.size()) + " bytes, digest " +
                  std::to_string(std::hash<std::string>{}(bytes));
    }
    return all;
  }

  static std::string shown(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args) s += a + " ";
    return s;
  }
};

TEST_F(FileSafetyTest, AnOutputNamingAnInputIsRefusedBeforeAnythingIsWritten) {
  struct Output {
    std::string flag;
    std::string extension;  // what the option takes; "" for any
  };
  const Output outputs[] = {{"-o", ".wav"},       {"--voice-out", ".wav"}, {"--beat-out", ".wav"},
                            {"--telemetry", ""}, {"--pitch-plot", ".png"}};
  struct Input {
    std::string name;
    std::string called;  // how the error names it
  };
  const Input inputs[] = {{"vocal.wav", "vocal"}, {"beat.wav", "beat"}, {"p.json", "--params"}};

  std::vector<std::pair<std::string, std::string>> cases;  // flag, path given
  int n = 0;
  for (const Output& o : outputs) {
    for (const Input& in : inputs) {
      const bool fits = o.extension.empty() || fs::path(in.name).extension() == o.extension;
      if (fits) {
        cases.emplace_back(o.flag, in.name);
        cases.emplace_back(o.flag, "sub/../" + in.name);
        cases.emplace_back(o.flag, path(in.name));
      }
      // Other names for the same file, with the extension the option takes.
      const std::string ext = o.extension.empty() ? ".out" : o.extension;
      const std::string soft = "soft" + std::to_string(n) + ext;
      const std::string hard = "sub/hard" + std::to_string(n) + ext;
      ++n;
      fs::create_symlink(in.name, path(soft));
      fs::create_hard_link(path(in.name), path(hard));
      cases.emplace_back(o.flag, soft);
      cases.emplace_back(o.flag, hard);
    }
  }
  const auto before = contents();
  for (const auto& [flag, target] : cases) {
    std::vector<std::string> args = {"render", "vocal.wav", "beat.wav", "--params", "p.json"};
    if (flag != "-o") args.insert(args.end(), {"-o", "mix.wav"});
    args.insert(args.end(), {flag, target});
    SCOPED_TRACE(shown(args));
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("korvex: error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(flag == "-o" ? "--output" : flag), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("would overwrite"), std::string::npos) << r.err;
    EXPECT_EQ(contents(), before);
  }
}

TEST_F(FileSafetyTest, TwoOutputsThatAreOneFileAreRefused) {
  std::ofstream(path("mix.wav")) << "an earlier mix";
  fs::create_symlink("mix.wav", path("soft.wav"));
  fs::create_hard_link(path("mix.wav"), path("sub/hard.wav"));
  const auto before = contents();
  for (const char* other : {"soft.wav", "sub/hard.wav", "./mix.wav"}) {
    SCOPED_TRACE(other);
    const RunResult r = run({"render", "vocal.wav", "beat.wav", "-o", "mix.wav", "--beat-out", other});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--output and --beat-out name the same file"), std::string::npos) << r.err;
    EXPECT_EQ(contents(), before);
  }
}

// Failures found after the outputs were set up: the files that were there
// stay as they were, and nothing new is left behind.
TEST_F(FileSafetyTest, AFailedRenderLeavesEveryFileAsItWas) {
  std::ofstream(path("mix.wav")) << "an earlier mix";
  std::ofstream(path("mix.flac")) << "an earlier flac";
  std::ofstream(path("voice.wav")) << "an earlier voice";
  std::ofstream(path("t.jsonl")) << "{\"earlier\":true}\n";
  std::ofstream(path("pitch.png")) << "an earlier plot";
  const std::vector<std::string> cases[] = {
      {"-o", "mix.wav", "--telemetry", "nowhere/t.jsonl"},
      {"-o", "mix.wav", "--voice-out", "voice.wav", "--pitch-plot", "nowhere/p.png"},
      {"-o", "mix.wav", "--telemetry", "t.jsonl", "--pitch-plot", "pitch.png", "--beat-out", "nowhere/b.wav"},
      {"-o", "mix.flac", "--voice-out", "voice.wav", "--encoding", "float"},
  };
  const auto before = contents();
  for (const auto& extra : cases) {
    std::vector<std::string> args = {"render", "vocal.wav", "beat.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(shown(args));
    const RunResult r = run(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.rfind("korvex: error: ", 0), 0u) << r.err;
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(listing(), [&] {
      std::set<std::string> names;
      for (const auto& [name, bytes] : before) names.insert(name);
      for (const char* d : {"sub", "tmp"}) names.insert(d);
      return names;
    }());
  }
}

TEST_F(FileSafetyTest, AnInterruptedRenderLeavesTheTargetsAsTheyWere) {
  // Long enough to be caught mid-way: one frame per block and a telemetry
  // line after each.
  write_wav(path("vocal.wav"), voice_like(5 * 48000), 1);
  std::ofstream(path("mix.wav")) << "an earlier mix";
  std::ofstream(path("t.jsonl")) << "{\"earlier\":true}\n";
  const auto before = contents();
  const std::set<std::string> names = listing();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const pid_t pid = start({"render", "vocal.wav", "beat.wav", "-o", "mix.wav", "--telemetry", "t.jsonl",
                             "--block", "1"});
    ASSERT_GT(pid, 0);
    // Rendering has begun once a file appears or a target changes.
    bool begun = false;
    for (int i = 0; i < 6000 && !begun; ++i) {
      begun = listing() != names || contents() != before;
      if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(begun);
    kill(pid, sig);
    const int status = finish(pid);
    // Dying of the signal is what lets a calling shell see 128 + signal.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(listing(), names);
  }
}

TEST_F(FileSafetyTest, FileNamesAreBytesAndJsonStaysUtf8) {
  // Latin-1 names, as an old archive or a Windows share may hold.
  const std::string beat = "nh\xe1\xba\xa1" "c-\xff\xfe.wav";  // valid "ạ", then two stray bytes
  const std::string take = "take-\xe9.wav";
  fs::copy_file(path("beat.wav"), path(beat));
  fs::copy_file(path("vocal.wav"), path(take));

  const RunResult ref = run({"render", "vocal.wav", "beat.wav", "-o", "ref.wav"});
  ASSERT_EQ(ref.status, 0) << ref.err;
  const auto names = listing();
  const RunResult r = run({"render", take, beat, "-o", "mix.wav", "--telemetry", "t.jsonl", "--pitch-plot",
                           "pitch.png", "--beat-out", "b-\xff.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same audio as with plain names (the header holds a time stamp).
  const SoundFile mix = read_sound(path("mix.wav")), plain = read_sound(path("ref.wav"));
  EXPECT_EQ(mix.frames(), plain.frames());
  EXPECT_TRUE(mix.samples == plain.samples);
  std::istringstream lines(read_text(path("t.jsonl")));
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(json::parse(line)) << "line " << n;
    ++n;
  }
  EXPECT_GT(n, 0u);
  std::set<std::string> want = names;
  for (const char* made : {"mix.wav", "t.jsonl", "pitch.png", "b-\xff.wav"}) want.insert(made);
  EXPECT_EQ(listing(), want);  // nothing left in tmp either

  // A name that is not UTF-8 is shown with U+FFFD in JSON.
  const RunResult a = run({"analyze", "--json", beat});
  ASSERT_EQ(a.status, 0) << a.err;
  const std::optional<json::Value> v = json::parse(a.out);
  ASSERT_TRUE(v && v->is_object()) << a.out;
  EXPECT_EQ(*json::as_text(*v->find("file")), "nh\xe1\xba\xa1" "c-\xef\xbf\xbd\xef\xbf\xbd.wav");
  EXPECT_EQ(*json::as_text(*v->find("title")), "nh\xe1\xba\xa1" "c-\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace korvex::cli::test
