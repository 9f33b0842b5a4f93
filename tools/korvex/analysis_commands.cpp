/*
 * Implements the analyse, phrases and title commands, each printing plain text or JSON to standard
 * output. analyze decodes each file, interleaves it to stereo, runs the track analysis with the
 * chosen method and reports where key and tempo came from, as decided by sources_of from the title
 * and the decoded length. phrases mixes one file to mono and prints its non-silent clips at 48 kHz
 * as a JSON array. title parses key and tempo from a text alone, with no audio.
 */
#include "analysis_commands.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "analysis/phrase_detection.hpp"
#include "analysis/title_parsing.hpp"
#include "analysis/track_analysis.hpp"
#include "audio_files.hpp"
#include "cli_error.hpp"
#include "json/json.hpp"
#include "progress.hpp"
#include "utf8_text.hpp"

namespace korvex::cli {

namespace {

// Keys ascending, as everything the studio writes. A file name that is not
// UTF-8 shows U+FFFD for its stray bytes.
struct Sources {
  // Each field names where its value came from: "title" or "audio", or for the tempo also
  // "default".
  const char* key;
  const char* bpm;
};

// Under 3 s only the title is read; a tempo not in it is the fallback.
Sources sources_of(const std::string& title, std::size_t values) {
  const AnalysisSources s = analysis_sources(title);
  // 288000 interleaved values is 3 s of stereo at 48 kHz (3 × 48000 × 2 channels).
  const bool measured = values >= 288000;
  return {s.key_from_title ? "title" : "audio", s.bpm_from_title ? "title" : (measured ? "audio" : "default")};
}

// Every key is written even without an analysis: then the bpm, key and scale fields are null while
// file, method and title still appear.
std::string analysis_json(const std::string& file, const std::string& title, const std::optional<TrackAnalysis>& a,
                          const Sources& src, AnalysisMethod method) {
  json::Writer w;
  w.begin_object();
  w.key("bpm");
  a ? w.i64(a->bpm) : w.null();
  w.key("bpm_source");
  a ? w.string(src.bpm) : w.null();
  w.key("file").string(valid_utf8(file));
  w.key("is_minor");
  a ? w.boolean(a->is_minor) : w.null();
  w.key("key_index");
  a ? w.u64(a->key_index) : w.null();
  w.key("key_name");
  a ? w.string(a->key_name) : w.null();
  w.key("key_source");
  a ? w.string(src.key) : w.null();
  w.key("method").string(analysis_method_name(method));
  w.key("scale_id");
  a ? w.string(a->scale_id) : w.null();
  w.key("title").string(valid_utf8(title));
  w.end_object();
  return w.take();
}

}  // namespace

int analyze(const AnalyzeOptions& o) {
  int status = 0;
  // The bar shows only for several files with stderr on a terminal.
  ProgressBar bar("analysing", stderr_is_terminal() && o.files.size() > 1);
  for (std::size_t i = 0; i < o.files.size(); ++i) {
    const std::string& file = o.files[i];
    bar.status(std::to_string(i + 1) + "/" + std::to_string(o.files.size()) + " " + file);
    // A --title given once applies to every file; otherwise each file's stem is parsed.
    const std::string title = o.title.value_or(file_stem(file));
    std::optional<TrackAnalysis> result;
    std::size_t values = 0;
    try {
      const std::vector<float> stereo = interleave(decode_file(file, "file"));
      values = stereo.size();
      result = analyze_stereo_track_48k(stereo, title, o.method);
    } catch (const CliError& e) {
      // Finishing the bar first keeps the error message off the progress line.
      bar.finish();
      std::fprintf(stderr, "korvex: error: %s\n", e.what());
      status = kExitInput;
      continue;
    }
    bar.finish();
    const Sources src = sources_of(title, values);
    if (o.json) {
      std::cout << analysis_json(file, title, result, src, o.method) << '\n';
    } else if (result) {
      std::cout << file << ": " << result->key_name << " (" << result->scale_id << "), " << result->bpm
                << " bpm; key: " << src.key << ", bpm: " << src.bpm << ", method: " << analysis_method_name(o.method)
                << '\n';
    } else {
      std::cout << file << ": no key (under 3 s, and no key in the title)\n";
    }
    // Flushing after each file lets results show during a long batch.
    std::cout.flush();
  }
  return status;
}

void phrases(const PhrasesOptions& o) {
  if (!std::isfinite(o.threshold_db)) throw usage_error("--threshold-db: expected a number of dB");
  // The negated comparison rejects NaN as well as negatives; isfinite then rejects +infinity.
  if (!(o.min_duration_sec >= 0.0) || !std::isfinite(o.min_duration_sec)) {
    throw usage_error("--min-duration: expected a number of seconds >= 0");
  }
  const std::vector<float> mono = mono_mix(decode_file(o.file, "file"));
  const std::vector<ClipSegment> clips =
      remove_silent_regions(mono, 48000.0f, static_cast<float>(o.threshold_db),
                            static_cast<float>(o.min_duration_sec));
  // One phrase a line keeps long lists readable; the whole is one array.
  std::string out = "[";
  for (std::size_t i = 0; i < clips.size(); ++i) {
    out += i ? ",\n " : "\n ";
    out += clips[i].to_json();
  }
  // No clips gives "[]\n"; otherwise each clip sits on its own indented line, as "[\n a,\n
  // b\n]\n".
  out += clips.empty() ? "]\n" : "\n]\n";
  std::cout << out;
}

void title(const TitleOptions& o) {
  const std::optional<std::string> key = parse_key_from_title(o.text);
  const std::optional<std::uint32_t> bpm = parse_bpm_from_title(o.text);
  // Scale info exists only when a key was parsed, so the text branch below reads scale only when
  // key is set.
  const std::optional<ScaleInfo> scale =
      key ? std::optional<ScaleInfo>(scale_info_from_short_key(*key)) : std::nullopt;
  if (o.json) {
    json::Writer w;
    // Keys are written in ascending order, as in analysis_json.
    w.begin_object();
    w.key("bpm");
    bpm ? w.u64(*bpm) : w.null();
    w.key("is_minor");
    scale ? w.boolean(scale->minor) : w.null();
    w.key("key_index");
    scale ? w.u64(scale->key_index) : w.null();
    w.key("key_name").optional_string(key);
    w.key("scale_id");
    scale ? w.string(scale->scale_id) : w.null();
    w.end_object();
    std::cout << w.str() << '\n';
    return;
  }
  std::cout << "key: " << (key ? *key + " (" + scale->scale_id + ")" : std::string("none")) << '\n';
  std::cout << "bpm: " << (bpm ? std::to_string(*bpm) : std::string("none")) << '\n';
}

}  // namespace korvex::cli
