// Key and tempo scores of the standard and refined whole-track analyses on
// a rendered MIDI corpus (bench/analysis_corpus/render_corpus.sh), and the
// CPU time each spends per 4-minute track.
//
//   analysis_corpus_bench TRUTH.tsv [--only SUBSTRING] [--except SUBSTRING] [--verbose]
//
// TRUTH.tsv: wav, bpm, tempo_steady, key, key_trust, coverage, end_bass,
// on_grid as the render script writes it. Tempo counts on pieces with a
// steady tempo: strict within 4 %, octave within 4 % of x1, x2, x1/2, x3/2
// or x2/3; again on those of them whose notes sit on the tempo's grid
// (on_grid >= 0.7: not played in freely). Key counts on pieces whose key
// signature is trusted: exact, or the relative key too.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/title_parsing.hpp"
#include "analysis/track_analysis.hpp"
#include "decoder/beat_decoder.hpp"

namespace {

struct Piece {
  std::string wav;
  double bpm = 0.0;
  bool steady = false;
  std::string key;
  bool key_trusted = false;
  bool on_grid = false;
};

struct Score {
  int tempo_n = 0, strict = 0, octave = 0;
  int grid_n = 0, grid_strict = 0, grid_octave = 0;
  int key_n = 0, exact = 0, relative = 0;
  double cpu = 0.0, audio_sec = 0.0;
};

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

bool near(double got, double want) { return std::abs(got / want - 1.0) <= 0.04; }

// Relative keys share a signature: C and Am.
bool relative_or_same(const korvex::ScaleInfo& a, const korvex::ScaleInfo& b) {
  const std::size_t ma = a.minor ? (a.key_index + 3) % 12 : a.key_index;
  const std::size_t mb = b.minor ? (b.key_index + 3) % 12 : b.key_index;
  return ma == mb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TRUTH.tsv [--only S] [--except S] [--verbose]\n", argv[0]);
    return 2;
  }
  std::string only, except;
  bool verbose = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--except" && i + 1 < argc) except = argv[++i];
    else if (a == "--verbose") verbose = true;
  }
  std::vector<Piece> pieces;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream ls(line);
    Piece p;
    std::string bpm, steady, trust, coverage, bass, grid;
    if (!std::getline(ls, p.wav, '\t') || !std::getline(ls, bpm, '\t') || !std::getline(ls, steady, '\t') ||
        !std::getline(ls, p.key, '\t') || !std::getline(ls, trust, '\t')) {
      continue;
    }
    if (!only.empty() && p.wav.find(only) == std::string::npos) continue;
    if (!except.empty() && p.wav.find(except) != std::string::npos) continue;
    p.bpm = std::stod(bpm);
    p.steady = steady == "1";
    p.key_trusted = trust == "1";
    if (std::getline(ls, coverage, '\t') && std::getline(ls, bass, '\t') && std::getline(ls, grid, '\t')) {
      p.on_grid = std::stod(grid) >= 0.7;
    }
    pieces.push_back(p);
  }

  const korvex::AnalysisMethod methods[2] = {korvex::AnalysisMethod::Standard, korvex::AnalysisMethod::Refined};
  Score score[2];
  for (const Piece& p : pieces) {
    korvex::DecodeOutcome d = korvex::decode_beat_file(p.wav);
    if (!d.track) {
      std::fprintf(stderr, "%s: %s\n", p.wav.c_str(), d.error.c_str());
      continue;
    }
    const double sec = static_cast<double>(d.track->left.size()) / 48000.0;
    if (sec < 20.0) continue;  // jingles and test snippets
    std::string row;
    for (int m = 0; m < 2; ++m) {
      const double t0 = cpu_now();
      // No title: the audio alone is measured.
      const auto a = korvex::analyze_stereo_track_48k(d.track->left, d.track->right, "", methods[m]);
      score[m].cpu += cpu_now() - t0;
      score[m].audio_sec += sec;
      if (!a) continue;
      char buf[96];
      std::snprintf(buf, sizeof buf, "  %-9s %4d %-4s", std::string(korvex::analysis_method_name(methods[m])).c_str(),
                    a->bpm, a->key_name.c_str());
      row += buf;
      if (p.steady) {
        const double b = a->bpm;
        const bool strict = near(b, p.bpm);
        bool octave = false;
        for (double f : {1.0, 2.0, 0.5, 1.5, 2.0 / 3.0}) octave = octave || near(b, p.bpm * f);
        ++score[m].tempo_n;
        score[m].strict += strict;
        score[m].octave += octave;
        if (p.on_grid) {
          ++score[m].grid_n;
          score[m].grid_strict += strict;
          score[m].grid_octave += octave;
        }
      }
      if (p.key_trusted) {
        ++score[m].key_n;
        const korvex::ScaleInfo want = korvex::scale_info_from_short_key(p.key);
        const bool exact = want.key_index == a->key_index && want.minor == a->is_minor;
        if (exact) ++score[m].exact;
        if (exact || (want.minor != a->is_minor && relative_or_same(want, {a->key_index, a->is_minor, ""}))) {
          ++score[m].relative;
        }
      }
    }
    if (verbose) {
      const auto slash = p.wav.find_last_of('/');
      std::printf("%-48s true %6.1f%s%s %-4s%s |%s\n", p.wav.substr(slash + 1).c_str(), p.bpm, p.steady ? " " : "~",
                  p.on_grid ? " " : "?",
                  p.key.c_str(), p.key_trusted ? "*" : " ", row.c_str());
    }
  }
  std::printf("%-9s %14s %14s %14s %14s %12s %12s %14s\n", "method", "tempo strict", "tempo octave", "on-grid strict",
              "on-grid oct.", "key exact", "key rel.", "CPU s / 4 min");
  for (int m = 0; m < 2; ++m) {
    const Score& s = score[m];
    auto pct = [](int a, int n) { return n ? 100.0 * a / n : 0.0; };
    std::printf("%-9s %5.1f%% %3d/%-3d %5.1f%% %3d/%-3d %5.1f%% %3d/%-3d %5.1f%% %3d/%-3d %5d/%-6d %5d/%-6d %14.3f\n",
                std::string(korvex::analysis_method_name(methods[m])).c_str(), pct(s.strict, s.tempo_n), s.strict,
                s.tempo_n, pct(s.octave, s.tempo_n), s.octave, s.tempo_n, pct(s.grid_strict, s.grid_n),
                s.grid_strict, s.grid_n, pct(s.grid_octave, s.grid_n), s.grid_octave, s.grid_n, s.exact, s.key_n,
                s.relative, s.key_n,
                s.audio_sec > 0 ? s.cpu * 240.0 / s.audio_sec : 0.0);
  }
  return 0;
}
