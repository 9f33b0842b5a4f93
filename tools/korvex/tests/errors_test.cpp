// Every way to get a command line wrong: one line on stderr, a non-zero
// status, and no output file left behind.
#include "cli_test_support.hpp"

namespace korvex::cli::test {
namespace {

// Each test starts with valid 1 s vocal and beat files, a .wav name holding text, and JSON files
// that are each wrong in one way.
class ErrorsTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    write_wav(path("vocal.wav"), voice_like(48000), 1);
    write_wav(path("beat.wav"), beat_like(48000, 100.0), 2);
    std::ofstream(path("notes.wav")) << "not audio at all\n";
    // Truncated JSON, a non-object, an unknown key, a wrongly typed nested value, and a note of 1
    // << 20 bytes that pushes the file past 1 MiB.
    std::ofstream(path("bad.json")) << "{\"bpm\": 96,";
    std::ofstream(path("list.json")) << "[1, 2]";
    std::ofstream(path("unknown.json")) << "{\"bpm\": 96, \"loudness\": 3}";
    std::ofstream(path("wrong.json")) << "{\"params\": {\"bpm\": \"fast\"}}";
    std::ofstream(path("big.json")) << "{\"bpm\": 96, \"note\": \"" << std::string(std::size_t{1} << 20, 'x') << "\"}";
    // 31 minutes of silence, 8 kHz 16-bit mono.
    write_wav(path("long.wav"), std::vector<float>(31u * 60u * 8000u, 0.0f), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  }
};

TEST_F(ErrorsTest, BadInputGivesOneLineAndAStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> message;  // parts of the line, in order
  };
  const std::vector<std::string> render = {"render", "vocal.wav", "beat.wav", "-o", "out.wav"};
  // Appends options to a command that would otherwise succeed, so only the added option can cause
  // the error.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = render;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // In these cases a malformed command line gives status 2, and a file that cannot be read or
  // written gives status 1.
  const Case cases[] = {
      {{}, 2, {"A subcommand is required"}},
      {{"mix"}, 2, {"unknown command 'mix'"}},
      {{"render", "vocal.wav", "beat.wav"}, 2, {"--output is required"}},
      {{"render", "missing.wav", "beat.wav", "-o", "out.wav"}, 1, {"vocal 'missing.wav'", "No such file or directory"}},
      {{"render", "vocal.wav", "missing.wav", "-o", "out.wav"}, 1, {"beat 'missing.wav'", "No such file or directory"}},
      {{"render", "notes.wav", "beat.wav", "-o", "out.wav"}, 1, {"vocal 'notes.wav'", "Invalid data"}},
      {{"render", "vocal.wav", "beat.wav", "-o", "out.mp3"}, 2, {"--output", "must end in .wav or .flac"}},
      {{"render", "vocal.wav", "beat.wav", "-o", "nowhere/out.wav"}, 1, {"cannot write 'nowhere/out.wav'"}},
      {{"render", "vocal.wav", "beat.wav", "-o", "out.wav", "--voice-out", "out.wav"}, 2, {"name the same file"}},
      {with({"--block", "0"}), 2, {"--block", "not in range"}},
      {with({"--block", "9000"}), 2, {"--block", "not in range"}},
      {with({"--block", "abc"}), 2, {"--block"}},
      {with({"--set", "loudness=3"}), 2, {"--set", "unknown parameter 'loudness'"}},
      {with({"--set", "bpm=fast"}), 2, {"--set", "invalid value for 'bpm'", "fast"}},
      {with({"--set", "autotune_style=robot"}), 2, {"--set", "invalid value for 'autotune_style'", "robot"}},
      {with({"--set", "bpm"}), 2, {"--set", "expected key=value"}},
      {with({"--preset", "Nope"}), 2, {"--preset", "Unknown preset \"Nope\"", "Bolero", "Studio"}},
      {with({"--reverb-mode", "Off"}), 2, {"--reverb-mode", "Unknown reverb mode \"Off\"", "off", "Room"}},
      {with({"--params", "missing.json"}), 1, {"--params", "cannot read 'missing.json'"}},
      {with({"--params", "bad.json"}), 1, {"--params", "not valid JSON"}},
      {with({"--params", "list.json"}), 1, {"--params", "must hold a JSON object"}},
      {with({"--params", "unknown.json"}), 1, {"--params", "unknown parameter 'loudness'"}},
      {with({"--params", "wrong.json"}), 1, {"--params", "invalid value for 'bpm'"}},
      // Bounded and regular: a device never ends, a huge file is no settings file.
      {with({"--params", "/dev/zero"}), 1, {"--params", "'/dev/zero' is not a regular file"}},
      {with({"--params", "big.json"}), 1, {"--params", "'big.json' is larger than 1 MiB"}},
      {with({"--pitch-plot", "pitch.jpg"}), 2, {"--pitch-plot", "must end in .png or .svg"}},
      {with({"--encoding", "pcm8"}), 2, {"--encoding", "pcm8"}},
      {with({"--telemetry-interval", "-5"}), 2, {"--telemetry-interval"}},
      // Found only after the mix file was opened: that file goes again.
      {with({"--telemetry", "nowhere/t.jsonl"}), 1, {"--telemetry", "cannot write 'nowhere/t.jsonl'"}},
      {with({"--pitch-plot", "nowhere/p.png"}), 1, {"--pitch-plot", "cannot write 'nowhere/p.png'"}},
      {{"render", "vocal.wav", "beat.wav", "-o", "out.flac", "--encoding", "float"}, 2, {"FLAC holds integer"}},
      {{"analyze"}, 2, {"FILE is required"}},
      {{"analyze", "notes.wav"}, 1, {"file 'notes.wav'", "Invalid data"}},
      // Longer than the studio takes: refused from its header, not held whole.
      {{"analyze", "long.wav"}, 1, {"file 'long.wav'", "30 phút"}},
      {{"phrases", "missing.wav"}, 1, {"file 'missing.wav'", "No such file or directory"}},
      {{"phrases", "vocal.wav", "--min-duration", "-1"}, 2, {"--min-duration"}},
      {{"phrases", "vocal.wav", "--threshold-db", "loud"}, 2, {"--threshold-db"}},
      {{"title"}, 2, {"TEXT is required"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // stderr must begin with the prefix.
    EXPECT_EQ(r.err.rfind("korvex: error: ", 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    // The only newline must be the last character, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    std::size_t at = 0;
    for (const std::string& part : c.message) {
      // Each search starts where the previous part was found, so the parts must appear in the
      // listed order.
      at = r.err.find(part, at);
      EXPECT_NE(at, std::string::npos) << "'" << part << "' in " << r.err;
    }
    // No mix file may remain after any failure, including those found only after the output was
    // opened.
    EXPECT_FALSE(fs::exists(path("out.wav")));
    EXPECT_FALSE(fs::exists(path("out.flac")));
  }
}

TEST_F(ErrorsTest, EveryCommandHasHelp) {
  for (const char* command : {"render", "analyze", "phrases", "title"}) {
    SCOPED_TRACE(command);
    // Each command's --help exits 0 and prints both a usage line and an example line naming the
    // command.
    const RunResult r = run({command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("Usage: korvex ") + command), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Example: korvex " + std::string(command)), std::string::npos) << r.out;
  }
  // The top-level help must mention all four commands.
  const RunResult top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* command : {"render", "analyze", "phrases", "title"}) {
    EXPECT_NE(top.out.find(command), std::string::npos);
  }
}

}  // namespace
}  // namespace korvex::cli::test
