// korvex analyze, phrases and title on generated audio with known answers.
#include <optional>

#include "analysis/test_signals.hpp"
#include "cli_test_support.hpp"
#include "json/json.hpp"

namespace korvex::cli::test {
namespace {

// Chords of the key on the left, the same plus a kick on every beat on the
// right, interleaved stereo at 48 kHz.
std::vector<float> track(int key, bool minor, double bpm, double sec) {
  // The frame count per channel is sec × 48000. For example, 20 s gives 960000 frames, so the
  // stereo result holds 1920000 floats.
  const auto n = static_cast<std::size_t>(sec * 48000);
  // The progression runs on the key, the key + 5, the key + 7 (always major) and the key again,
  // with % 12 keeping each index in 0..11. For example, key 9 gives 9, 2, 4, 9.
  const std::vector<korvex::test::Chord> chords = {
      {key, minor}, {(key + 5) % 12, minor}, {(key + 7) % 12, false}, {key, minor}};
  std::vector<float> pad, kick;
  korvex::test::add_progression(pad, 0, n, chords, 2.0, 0.5f);
  korvex::test::add_beats(kick, 0, n, bpm, 110.0, 0.7f);
  std::vector<float> stereo(2 * n);
  // The left channel carries only the chords and the right carries the chords plus the kicks, so
  // the harmony can be read without the kick and the beats can be read alongside it.
  for (std::size_t i = 0; i < n; ++i) {
    stereo[2 * i] = pad[i];
    stereo[2 * i + 1] = pad[i] + kick[i];
  }
  return stereo;
}

std::string text_of(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return (m && json::as_text(*m)) ? *json::as_text(*m) : "<none>";
}

class AnalyzeTest : public CliTest {};

TEST_F(AnalyzeTest, KeyAndTempoFromTheAudioOrTheTitle) {
  // Key indexes count semitones from C, as the expected key_index values show: 1 is C#, 2 is D, 9
  // is A and 11 is B.
  write_wav(path("d_major.wav"), track(2, false, 100.0, 20.0), 2);
  write_wav(path("a_minor.wav"), track(9, true, 120.0, 20.0), 2);
  // The file's name is the title unless --title is given, and a title wins.
  write_wav(path("Beat [Em] 90bpm.wav"), track(2, false, 100.0, 12.0), 2);

  // Several files in one run give one line each, in argument order.
  const RunResult r = run({"analyze", "d_major.wav", "a_minor.wav", "Beat [Em] 90bpm.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The third file's audio is the same D major at 100 bpm as the first, so "Em" and "90 bpm" can
  // only come from its name. Key and tempo each report where they came from.
  EXPECT_EQ(r.out,
            "d_major.wav: D (D_Major), 100 bpm; key: audio, bpm: audio, method: standard\n"
            "a_minor.wav: Am (A_Minor), 120 bpm; key: audio, bpm: audio, method: standard\n"
            "Beat [Em] 90bpm.wav: Em (E_Minor), 90 bpm; key: title, bpm: title, method: standard\n");
  EXPECT_EQ(r.err, "");

  // An explicit --title replaces the file name as the title, and both the key and the tempo are
  // taken from it.
  const RunResult t = run({"analyze", "--json", "--title", "Song - Tone C#m - 128 BPM", "d_major.wav"});
  ASSERT_EQ(t.status, 0) << t.err;
  // The JSON members come out in alphabetical key order on a single line, so the whole text can be
  // compared byte for byte.
  EXPECT_EQ(t.out,
            R"({"bpm":128,"bpm_source":"title","file":"d_major.wav","is_minor":true,"key_index":1,"key_name":"C#m",)"
            R"("key_source":"title","method":"standard","scale_id":"C#_Minor","title":"Song - Tone C#m - 128 BPM"})"
            "\n");
}

// The 2 s track is shorter than the 3 s minimum named in the message, so the audio gives no key.
TEST_F(AnalyzeTest, ShortTrackWithoutATitleKeyHasNoResult) {
  write_wav(path("short.wav"), track(2, false, 100.0, 2.0), 2);
  const RunResult r = run({"analyze", "short.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "short.wav: no key (under 3 s, and no key in the title)\n");
  const RunResult j = run({"analyze", "--json", "short.wav"});
  // With no result, every field is null except file, method and title. The title falls back to the
  // file name without its extension.
  EXPECT_EQ(j.out, R"({"bpm":null,"bpm_source":null,"file":"short.wav","is_minor":null,"key_index":null,)"
                   R"("key_name":null,"key_source":null,"method":"standard","scale_id":null,"title":"short"})"
                   "\n");
  // When the title gives a key but no tempo and the audio is too short, the bpm falls back to 92
  // and is marked default.
  const RunResult titled = run({"analyze", "--title", "[Am]", "short.wav"});
  EXPECT_EQ(titled.out, "short.wav: Am (A_Minor), 92 bpm; key: title, bpm: default, method: standard\n");
}

TEST_F(AnalyzeTest, MethodOptionChoosesTheAnalysisAndIsNamedInTheOutput) {
  write_wav(path("g_minor.wav"), track(7, true, 128.0, 20.0), 2);
  write_wav(path("Tune 100bpm.wav"), track(7, true, 128.0, 20.0), 2);
  // Both files hold the same audio. The second one's name supplies only a tempo, so its key still
  // comes from the audio and its bpm comes from the title.
  const RunResult r = run({"analyze", "--method", "refined", "g_minor.wav", "Tune 100bpm.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "g_minor.wav: Gm (G_Minor), 128 bpm; key: audio, bpm: audio, method: refined\n"
            "Tune 100bpm.wav: Gm (G_Minor), 100 bpm; key: audio, bpm: title, method: refined\n");
  // The --method=value spelling is accepted as well. The key comes from the title while the bpm
  // comes from the audio, so each field picks its source independently.
  const RunResult j = run({"analyze", "--json", "--method=refined", "--title", "[Dm]", "g_minor.wav"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out,
            R"({"bpm":128,"bpm_source":"audio","file":"g_minor.wav","is_minor":true,"key_index":2,"key_name":"Dm",)"
            R"("key_source":"title","method":"refined","scale_id":"D_Minor","title":"[Dm]"})"
            "\n");
  // Passing --method standard must print exactly what omitting the option prints.
  const RunResult standard = run({"analyze", "--method", "standard", "g_minor.wav"});
  EXPECT_EQ(standard.out, run({"analyze", "g_minor.wav"}).out);
  EXPECT_NE(standard.out.find("method: standard"), std::string::npos) << standard.out;
  // Method names are case-sensitive and must be non-empty. Each bad value gives status 2, no
  // stdout, and an error that names the option.
  for (const char* bad : {"fast", "Refined", ""}) {
    const RunResult u = run({"analyze", "--method", bad, "g_minor.wav"});
    EXPECT_EQ(u.status, 2) << bad;
    EXPECT_EQ(u.out, "") << bad;
    EXPECT_NE(u.err.find("--method"), std::string::npos) << u.err;
  }
}

TEST_F(AnalyzeTest, AnUnreadableFileIsReportedAndTheOthersStillAnalysed) {
  write_wav(path("d_major.wav"), track(2, false, 100.0, 6.0), 2);
  // One unreadable file makes the run end with status 1, yet the files after it are still analysed
  // and printed.
  const RunResult r = run({"analyze", "missing.wav", "d_major.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("d_major.wav: D (D_Major)"), std::string::npos) << r.out;
  // rfind(prefix, 0) == 0 checks that stderr begins with the prefix.
  EXPECT_EQ(r.err.rfind("korvex: error: file 'missing.wav': ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

class PhrasesTest : public CliTest {};

TEST_F(PhrasesTest, PhrasesAtTheirPositions) {
  // Tones at 0.5-1.5 s, 2.0-2.6 s and 3.0-3.2 s (RMS 0.1, block-aligned):
  // each phrase runs on for six quiet 25 ms blocks.
  std::vector<float> x(4 * 48000, 0.0f);
  const struct {
    double start, end;
  } tones[] = {{0.5, 1.5}, {2.0, 2.6}, {3.0, 3.2}};
  for (const auto& t : tones) {
    // The times become sample indexes, so 0.5–1.5 s covers samples 24000 to 71999.
    for (auto i = static_cast<std::size_t>(t.start * 48000); i < static_cast<std::size_t>(t.end * 48000); ++i) {
      // An amplitude of 0.1·√2 gives an RMS of 0.1, which is -20 dB, and a peak of 0.1414.
      x[i] = static_cast<float>(0.1 * std::sqrt(2.0) * std::sin(2.0 * std::numbers::pi * 300.0 * i / 48000.0));
    }
  }
  write_wav(path("take.wav"), x, 1);

  struct Case {
    std::vector<std::string> options;
    std::vector<std::pair<double, double>> phrases;  // start, duration
  };
  // Each expected duration is the tone's length plus 6 × 25 ms. For example, 1.0 + 0.15 = 1.15,
  // 0.6 + 0.15 = 0.75 and 0.2 + 0.15 = 0.35. The 0.35 s phrase passes only when the minimum is
  // lowered to 0.3.
  const Case cases[] = {
      {{}, {{0.5, 1.15}, {2.0, 0.75}}},  // defaults: -40 dB, 0.5 s; the short one is dropped
      {{"--min-duration", "0.3"}, {{0.5, 1.15}, {2.0, 0.75}, {3.0, 0.35}}},
      {{"--threshold-db", "-10"}, {}},  // the tones are at -20 dB
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"phrases", "take.wav"};
    // Options go after the file name.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::optional<json::Value> v = json::parse(r.out);
    // The output must parse as a JSON array even when it is empty, as it is in the -10 dB case.
    ASSERT_TRUE(v && v->type == json::Value::Type::Array) << r.out;
    ASSERT_EQ(v->array.size(), c.phrases.size()) << r.out;
    for (std::size_t k = 0; k < c.phrases.size(); ++k) {
      const json::Value& clip = v->array[k];
      // Ids and labels are numbered from 1 in time order.
      EXPECT_EQ(text_of(clip, "id"), "vocal_clip_" + std::to_string(k + 1));
      EXPECT_EQ(text_of(clip, "label"), "Vocal Phrase #" + std::to_string(k + 1));
      EXPECT_NEAR(*json::as_f32(*clip.find("start_sec")), c.phrases[k].first, 1e-5);
      EXPECT_NEAR(*json::as_f32(*clip.find("duration_sec")), c.phrases[k].second, 1e-5);
      // 20·log10(0.1414) ≈ -17.0 dB.
      EXPECT_NEAR(*json::as_f32(*clip.find("peak_db")), -17.0, 0.1);  // peak 0.1414
    }
  }
}

class TitleTest : public CliTest {};

TEST_F(TitleTest, KeyAndTempoOfATitle) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {{"Em Của Ngày Hôm Qua - Tone C#m - 128 BPM"}, "key: C#m (C#_Minor)\nbpm: 128\n",
       R"({"bpm":128,"is_minor":true,"key_index":1,"key_name":"C#m","scale_id":"C#_Minor"})"},
      {{"Hát", "Tone", "Nữ", "(Tone", "G)"}, "key: G (G_Major)\nbpm: none\n",
       R"({"bpm":null,"is_minor":false,"key_index":7,"key_name":"G","scale_id":"G_Major"})"},
      {{"[Bm]"}, "key: Bm (B_Minor)\nbpm: none\n",
       R"({"bpm":null,"is_minor":true,"key_index":11,"key_name":"Bm","scale_id":"B_Minor"})"},
      {{"--", "-Mưa- Tone Am"}, "key: Am (A_Minor)\nbpm: none\n",
       R"({"bpm":null,"is_minor":true,"key_index":9,"key_name":"Am","scale_id":"A_Minor"})"},
      {{"Mưa", "[Bm]", "[90bpm]"}, "key: Bm (B_Minor)\nbpm: 90\n",
       R"({"bpm":90,"is_minor":true,"key_index":11,"key_name":"Bm","scale_id":"B_Minor"})"},
      {{"Beat Karaoke Tone Nam - Em"}, "key: none\nbpm: none\n",
       R"({"bpm":null,"is_minor":null,"key_index":null,"key_name":null,"scale_id":null})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"title"};
    // The words are passed as separate arguments, and the expected result is the same as for a
    // single text.
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.text);
    // Adding --json at the end, even after a "--" word, switches the same result to its JSON form.
    args.push_back("--json");
    EXPECT_EQ(run(args).out, std::string(c.json) + "\n");
  }
}

}  // namespace
}  // namespace korvex::cli::test
