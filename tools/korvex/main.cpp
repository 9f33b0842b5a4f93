// korvex: the studio core and the analysis library on the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis_commands.hpp"
#include "cli_error.hpp"
#include "file_safety.hpp"
#include "render.hpp"

extern "C" {
#include <libavutil/cpu.h>
}

#ifndef KORVEX_VERSION
// The string --version prints when the build defines no version.
#define KORVEX_VERSION "0"
#endif

using namespace korvex::cli;

namespace {

// Prints the single error line and hands back the status for main to return.
int fail(const std::string& message, int status) {
  std::fprintf(stderr, "korvex: error: %s\n", message.c_str());
  return status;
}

// Joins with single spaces: {"Song", "-", "120", "BPM"} gives "Song - 120 BPM".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs first, so every thread started later, including the library's, inherits the blocked
  // signals.
  take_over_interrupts();
  CLI::App app{"Korvex vocal studio without a microphone or a screen: renders a recorded vocal "
               "over a backing track through the studio core, and analyses tracks, vocal "
               "phrases and song titles.",
               "korvex"};
  // Exactly one command is required per run.
  app.require_subcommand(1);
  app.set_version_flag("--version", KORVEX_VERSION);
  app.footer("Run 'korvex COMMAND --help' for the options of a command.");

  // render
  RenderOptions ro;
  // Parsed as an int so the range check below can apply; it is converted to ro.block_frames only
  // after parsing.
  int block = 128;
  // Left empty when the option is not given, which keeps ro.encoding at its default.
  std::string encoding;
  auto* render_cmd = app.add_subcommand(
      "render", "Run a vocal and a beat through the studio core as the live studio would and "
                "write the stereo master");
  render_cmd->footer(
      "Example: korvex render take1.wav beat.mp3 -o mix.wav --preset Bolero --set bpm=96\n"
      "Settings apply in order: --preset, --reverb-mode, --params, then each --set.");
  render_cmd->add_option("VOCAL", ro.vocal_path, "Recorded vocal (any format the player reads; mixed to mono, 48 kHz)")
      ->required()
      ->type_name("FILE");
  render_cmd->add_option("BEAT", ro.beat_path, "Backing track, loaded with player.load and played")
      ->required()
      ->type_name("FILE");
  render_cmd->add_option("-o,--output", ro.mix_path, "Mix: the stereo master (.wav or .flac)")
      ->required()
      ->type_name("FILE");
  render_cmd->add_option("--voice-out", ro.voice_path, "Also write the processed voice (.wav or .flac)")
      ->type_name("FILE");
  render_cmd->add_option("--beat-out", ro.beat_out_path, "Also write the beat as mixed (.wav or .flac)")
      ->type_name("FILE");
  bool ffmpeg_plain_c = false;
  render_cmd->add_flag("--ffmpeg-plain-c", ffmpeg_plain_c,
                       "Run FFmpeg's decoders and transforms (the beat key shift's FFT) in plain C, "
                       "without their processor-specific code, so renders on different processors "
                       "can be compared");
  render_cmd->add_option("--block", block, "Frames per real-time call")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, static_cast<int>(kMaxBlockFrames)));
  render_cmd->add_option("--preset", ro.settings.preset, "Preset name applied first (korvex.dsp.preset)")
      ->type_name("NAME");
  render_cmd->add_option("--reverb-mode", ro.settings.reverb_mode, "Reverb mode applied next (korvex.dsp.reverb-mode)")
      ->type_name("NAME");
  render_cmd->add_option("--params", ro.settings.params_file,
                         "JSON object of parameters laid over the record next (a state reply's \"params\" works too)")
      ->type_name("FILE");
  // One KEY=VALUE per --set. Extra arguments are not swallowed, and every repetition is kept, so
  // "--set a=1 --set b=2" yields both settings in order.
  render_cmd->add_option("--set", ro.settings.sets, "One parameter, KEY=VALUE, applied last; repeatable")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all();
  render_cmd->add_option("--beat-shift-quality", ro.settings.beat_shift_quality,
                         "Key shift of the beat: studio (reads ahead, the default) or live (granular)")
      ->type_name("QUALITY")
      ->check(CLI::IsMember({"studio", "live"}));
  render_cmd->add_option("--telemetry", ro.telemetry_path, "Write one telemetry snapshot per block as JSON lines")
      ->type_name("FILE");
  render_cmd->add_option("--telemetry-interval", ro.telemetry_interval_ms,
                         "Milliseconds between telemetry lines (0: every block)")
      ->type_name("MS")
      ->capture_default_str();
  render_cmd->add_option("--pitch-plot", ro.pitch_plot_path,
                         "Draw detected and corrected pitch over time (.png or .svg)")
      ->type_name("FILE");
  render_cmd->add_option("--encoding", encoding, "Sample format: float (WAV default), pcm16, pcm24 (FLAC default)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"float", "pcm16", "pcm24"}));

  // analyze
  AnalyzeOptions ao;
  auto* analyze_cmd = app.add_subcommand("analyze", "Key, scale and tempo of whole tracks");
  analyze_cmd->footer("Example: korvex analyze --json beats/*.mp3");
  analyze_cmd->add_option("FILE", ao.files, "Tracks to analyse")->required()->type_name("FILE");
  analyze_cmd->add_option("--title", ao.title,
                          "Title whose key or tempo wins over the audio (default: each file's name)")
      ->type_name("TEXT");
  analyze_cmd->add_flag("--json", ao.json, "One JSON object per file and line");
  // Held as text and checked after parsing by parse_analysis_method, where a bad value becomes a
  // usage error with status 2.
  std::string analyze_method = "standard";
  analyze_cmd->add_option("--method", analyze_method, "Analysis: standard, or refined (whole-track tuned chroma, "
                                                      "tempo octave check)")
      ->type_name("METHOD")
      ->capture_default_str();

  // phrases
  PhrasesOptions po;
  auto* phrases_cmd = app.add_subcommand("phrases", "Vocal phrases of a recording as JSON");
  phrases_cmd->footer("Example: korvex phrases take1.wav --threshold-db -45 --min-duration 0.3");
  phrases_cmd->add_option("FILE", po.file, "Recorded vocal")->required()->type_name("FILE");
  phrases_cmd->add_option("--threshold-db", po.threshold_db, "RMS level of a loud 25 ms block (clamped to -80..-6)")
      ->type_name("DB")
      ->capture_default_str();
  phrases_cmd->add_option("--min-duration", po.min_duration_sec, "Shortest phrase kept, in seconds")
      ->type_name("S")
      ->capture_default_str();

  // title
  std::vector<std::string> title_words;
  TitleOptions to;
  auto* title_cmd =
      app.add_subcommand("title", "Key and tempo written in a song title (TEXT...: several words are joined with spaces)");
  title_cmd->footer("Example: korvex title 'Em Của Ngày Hôm Qua - Tone C#m - 128 BPM'");
  // The words are taken as left over rather than as an option's values,
  // which the parser would read as a list when one looks like "[Bm]".
  title_cmd->allow_extras();

  title_cmd->add_flag("--json", to.json, "Print a JSON object");

  // Left to the parser, a misspelt command reads "A subcommand is required".
  if (argc > 1 && argv[1][0] != '-') {
    const std::string first = argv[1];
    bool known = false;
    // The empty filter returns every subcommand.
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == first;
    if (!known) return fail("unknown command '" + first + "' (render, analyze, phrases, title)", kExitUsage);
  }
  // A title's words are left over as they are, so a "--" before them has
  // nothing to end and is dropped.
  std::vector<char*> args(argv, argv + argc);
  // Only the first "--" after "title" is removed, so "korvex title -- Song 120 BPM" gives the text
  // "Song 120 BPM", and any later "--" stays as a word.
  if (args.size() > 2 && std::string_view(args[1]) == "title") {
    const auto dashes = std::find_if(args.begin() + 2, args.end(), [](const char* a) { return std::string_view(a) == "--"; });
    if (dashes != args.end()) args.erase(dashes);
  }
  try {
    app.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::Success& e) {
    // The parser signals --help and --version by throwing; app.exit prints the text and returns
    // status 0.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    // Every parse error exits with the usage status 2.
    return fail(e.what(), kExitUsage);
  }

  try {
    if (*render_cmd) {
      // The FFT's SIMD code rounds differently on each processor; with
      // it off, both run the same C code.
      if (ffmpeg_plain_c) av_force_cpu_flags(0);
      // Positive and no larger than kMaxBlockFrames after the range check, so the conversion
      // cannot wrap.
      ro.block_frames = static_cast<std::size_t>(block);
      // The option check allows only the three names parse_encoding accepts.
      if (!encoding.empty()) ro.encoding = parse_encoding(encoding);
      render(ro);
    } else if (*analyze_cmd) {
      const std::optional<korvex::AnalysisMethod> method = korvex::parse_analysis_method(analyze_method);
      if (!method) throw usage_error("--method: expected standard or refined, not '" + analyze_method + "'");
      ao.method = *method;
      // analyze returns its own status, 1 when any file failed.
      return analyze(ao);
    } else if (*phrases_cmd) {
      phrases(po);
    } else if (*title_cmd) {
      title_words = title_cmd->remaining();
      // title accepts no option for the text, so an empty word list is reported here.
      if (title_words.empty()) return fail("TEXT is required", kExitUsage);
      to.text = join(title_words);
      title(to);
    }
  } catch (const CliError& e) {
    // CliError carries its own status, 1 or 2; any other exception is reported as an input failure
    // with status 1.
    return fail(e.what(), e.status);
  } catch (const std::exception& e) {
    return fail(e.what(), kExitInput);
  }
  // Reached only after render, phrases or title finish without throwing.
  return 0;
}
