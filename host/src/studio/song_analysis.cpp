#include "song_analysis.hpp"

#include "analysis/refined_analysis.hpp"
#include "analysis/title_parsing.hpp"
#include "analysis/track_analysis.hpp"
#include "decoder/beat_decoder.hpp"

namespace korvex {

namespace {

// The refined tempo needs this much audio; below it the analysis answers
// its fallback tempo, which is a guess and not the song's.
constexpr std::size_t kMinTempoFrames = 6 * 48000;

}  // namespace

std::optional<SongKeyTempo> analyse_song_file(const std::string& path, const std::string& title,
                                              std::string& error, const std::function<bool()>& stop) {
  DecodeOptions options;
  // A song longer than the player takes is refused from its header, before
  // hours of audio fill the memory.
  options.max_seconds = kMaxTrackSeconds;
  options.stop_requested = stop;
  DecodeOutcome decoded = decode_beat_file(path, options);
  if (decoded.stopped) return std::nullopt;
  if (!decoded.track) {
    error = decoded.error;
    return std::nullopt;
  }
  if (stop && stop()) return std::nullopt;
  const DecodedTrack& track = *decoded.track;
  const std::optional<TrackAnalysis> analysis = analyze_refined_48k(track.left, track.right, title);
  const AnalysisSources sources = analysis_sources(title);

  SongKeyTempo result;
  if (analysis) {
    result.key_name = analysis->key_name;
    result.key_source = sources.key_from_title ? "title" : "audio";
  }
  if (sources.bpm_from_title) {
    // Without a key the analysis gives nothing, yet the title's tempo stands.
    if (const auto bpm = parse_bpm_from_title(title)) {
      result.bpm = static_cast<double>(*bpm);
      result.bpm_source = "title";
    }
  } else if (analysis && track.left.size() >= kMinTempoFrames) {
    result.bpm = static_cast<double>(analysis->bpm);
    result.bpm_source = "audio";
  }
  return result;
}

}  // namespace korvex
