// How well the lead autotune's three styles correct synthetic sung notes,
// beside the x42 autotune LV2 plugin run on the same inputs in the same run
// (when lilv and the plugin are installed).
//
// The inputs are a 40-harmonic voice with an open-vowel formant envelope and
// breath noise: two held off-key notes, a sharp note with vibrato, a legato
// melody and a glide. Key A minor, fastest correction; for ours humanize and
// flex-tune are 0 and the other lead effects are off. The output's pitch is
// read by a YIN estimator in this file (40 ms frames, 5 ms apart), not by the
// corrector's own detector, and the input is read the same way as a baseline.
#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "params/dsp_params.hpp"
#include "voice/pitch_corrector.hpp"

#if defined(KORVEX_HAVE_LILV)
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/urid/urid.h>
#endif

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 128;
constexpr double kLeadIn = 0.2;  // silence before each note, s
constexpr double kTail = 0.15;   // silence after, s

double note_hz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }
long at(double seconds) { return std::lround(seconds * kRate); }

// --- Inputs ------------------------------------------------------------------

// Level of harmonic frequency f: the formants of an open "a" over a glottal
// tilt, so moving the pitch moves the harmonics under a fixed envelope.
double vowel_gain(double f) {
  constexpr std::array<double, 4> fc = {730.0, 1090.0, 2440.0, 3400.0};
  constexpr std::array<double, 4> bw = {90.0, 110.0, 160.0, 250.0};
  constexpr std::array<double, 4> g = {1.0, 0.5, 0.25, 0.1};
  double a = 0.08;
  for (std::size_t i = 0; i < 4; ++i) {
    const double u = (f - fc[i]) / bw[i];
    a += g[i] / (1.0 + u * u);
  }
  return a / (1.0 + f / 600.0);
}

// A sung note of `seconds` whose pitch (a note number, fractional) at time t
// from its start is note_at(t): 40 harmonics by phase accumulation, a 10 ms
// linear attack, a 30 ms release and breath noise following the level.
std::vector<float> sung(const std::function<double(double)>& note_at, double seconds) {
  const long lead = at(kLeadIn), len = at(seconds), n = lead + len + at(kTail);
  std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
  double phase = 0.0;
  std::uint32_t seed = 12345u;
  float prev_noise = 0.0f;
  for (long i = 0; i < len; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = note_hz(note_at(t));
    double v = 0.0;
    for (int k = 1; k <= 40 && k * f0 < 0.45 * kRate; ++k) v += vowel_gain(k * f0) * std::sin(k * phase);
    phase = std::fmod(phase + 2.0 * M_PI * f0 / kRate, 2.0 * M_PI);
    const double env = std::min({1.0, t / 0.010, (seconds - t) / 0.030});
    seed = seed * 1664525u + 1013904223u;
    const float white = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    const float breath = white - prev_noise;  // tilted up, like breath
    prev_noise = white;
    x[static_cast<std::size_t>(lead + i)] = static_cast<float>(env * (0.30 * v + 0.012 * breath));
  }
  return x;
}

// Raised-cosine step from a to b over `width` seconds centred on t0.
double step(double t, double t0, double width, double a, double b) {
  const double u = std::clamp((t - t0) / width + 0.5, 0.0, 1.0);
  return a + (b - a) * (0.5 - 0.5 * std::cos(M_PI * u));
}

struct Input {
  std::string name;
  std::vector<float> x;
  double seconds = 0.0;
};

constexpr double kHeldSeconds = 1.5;
constexpr double kVibratoSeconds = 2.0;
constexpr double kLegatoNote = 0.5;
constexpr std::array<double, 4> kLegatoTargets = {57.0, 60.0, 64.0, 62.0};  // A3 C4 E4 D4
constexpr std::array<double, 4> kLegatoOffsets = {0.25, -0.35, 0.20, -0.40};
constexpr double kGlideHold = 0.4;

std::vector<Input> inputs() {
  std::vector<Input> in;
  in.push_back({"A3 +30 c", sung([](double) { return 57.30; }, kHeldSeconds), kHeldSeconds});
  in.push_back({"C4 -40 c", sung([](double) { return 59.60; }, kHeldSeconds), kHeldSeconds});
  in.push_back({"A3 +30 c, 5.5 Hz +-40 c vibrato",
                sung([](double t) { return 57.30 + 0.40 * std::sin(2.0 * M_PI * 5.5 * t); },
                     kVibratoSeconds),
                kVibratoSeconds});
  in.push_back({"legato A3+25 C4-35 E4+20 D4-40",
                sung(
                    [](double t) {
                      double n = kLegatoTargets[0] + kLegatoOffsets[0];
                      for (std::size_t k = 1; k < 4; ++k)
                        n = step(t, k * kLegatoNote, 0.04, n, kLegatoTargets[k] + kLegatoOffsets[k]);
                      return n;
                    },
                    4 * kLegatoNote),
                4 * kLegatoNote});
  in.push_back({"glide A3 -> C4 over 1 s",
                sung([](double t) { return 57.0 + 3.0 * std::clamp(t - kGlideHold, 0.0, 1.0); },
                     2 * kGlideHold + 1.0),
                2 * kGlideHold + 1.0});
  return in;
}

// --- Measurement -------------------------------------------------------------

// Two one-pole low-passes near 1.2 kHz before the pitch estimate, so the
// difference function's dip is wide enough to interpolate; input and output
// are filtered alike.
std::vector<float> smoothed(const std::vector<float>& x) {
  std::vector<float> y(x.size());
  const float a = 1.0f - std::exp(-2.0f * static_cast<float>(M_PI) * 1200.0f / 48000.0f);
  float s1 = 0.0f, s2 = 0.0f;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s1 += a * (x[i] - s1);
    s2 += a * (s1 - s2);
    y[i] = s2;
  }
  return y;
}

// YIN over a 40 ms frame centred on sample c: 1440 samples compared with
// lags up to 480 (down to 100 Hz). Returns the pitch as a note number, or 0
// where the frame is silent or unpitched.
double yin_note(const std::vector<float>& x, long c) {
  constexpr long kW = 1440, kMaxLag = 480, kMinLag = 40;
  const long s = c - (kW + kMaxLag) / 2;
  if (s < 0 || s + kW + kMaxLag > static_cast<long>(x.size())) return 0.0;
  const float* w = x.data() + s;
  double energy = 0.0;
  for (long j = 0; j < kW; ++j) energy += double(w[j]) * w[j];
  if (energy / kW < 1e-6) return 0.0;
  std::array<float, kMaxLag + 2> d{};
  for (long j = 0; j < kW; ++j) {
    const float wj = w[j];
    for (long tau = 1; tau <= kMaxLag + 1; ++tau) {
      const float e = wj - w[j + tau];
      d[static_cast<std::size_t>(tau)] += e * e;
    }
  }
  std::array<double, kMaxLag + 2> cm{};
  double run = 0.0;
  for (long tau = 1; tau <= kMaxLag + 1; ++tau) {
    run += d[static_cast<std::size_t>(tau)];
    cm[static_cast<std::size_t>(tau)] = run > 0.0 ? d[static_cast<std::size_t>(tau)] * tau / run : 1.0;
  }
  long best = -1;
  for (long tau = kMinLag; tau <= kMaxLag; ++tau) {
    if (cm[static_cast<std::size_t>(tau)] < 0.15) {
      while (tau < kMaxLag && cm[static_cast<std::size_t>(tau + 1)] < cm[static_cast<std::size_t>(tau)]) ++tau;
      best = tau;
      break;
    }
  }
  if (best < 0) return 0.0;
  const double a = d[static_cast<std::size_t>(best - 1)], b = d[static_cast<std::size_t>(best)],
               e = d[static_cast<std::size_t>(best + 1)];
  const double den = a - 2.0 * b + e;
  const double lag = best + (den > 0.0 ? 0.5 * (a - e) / den : 0.0);
  return 69.0 + 12.0 * std::log2(kRate / lag / 440.0);
}

struct Track {
  std::vector<double> t;     // frame centre, s from the note's start
  std::vector<double> note;  // 0 = unpitched
};

// Frames every 5 ms over the note, read `delay` samples later in y (the
// processor's latency, so a delay is not counted as a pitch error).
Track track(const std::vector<float>& y, double seconds, long delay) {
  const std::vector<float> f = smoothed(y);
  Track tr;
  for (double t = 0.0; t <= seconds; t += 0.005) {
    tr.t.push_back(t);
    tr.note.push_back(yin_note(f, at(kLeadIn + t) + delay));
  }
  return tr;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Median |error| in cents against target over [t0, t1].
double median_error(const Track& tr, double target, double t0, double t1) {
  std::vector<double> e;
  for (std::size_t i = 0; i < tr.t.size(); ++i)
    if (tr.t[i] >= t0 && tr.t[i] <= t1 && tr.note[i] > 0.0) e.push_back(std::fabs(tr.note[i] - target) * 100.0);
  return median(e);
}

// Median pitch over [t0, t1] as a note number.
double median_note(const Track& tr, double t0, double t1) {
  std::vector<double> e;
  for (std::size_t i = 0; i < tr.t.size(); ++i)
    if (tr.t[i] >= t0 && tr.t[i] <= t1 && tr.note[i] > 0.0) e.push_back(tr.note[i]);
  return median(e);
}

// Time from the note's start to the first frame that begins 50 ms within
// 10 c of the target (NAN if none), and the share of the frames from there to
// t1 that stray beyond 10 c. The first frame lies wholly inside the note
// 20 ms after its start, so 20 ms plus the latency is the floor.
std::pair<double, double> settle(const Track& tr, double target, double t1) {
  const auto within = [&](std::size_t i) {
    return tr.note[i] > 0.0 && std::fabs(tr.note[i] - target) * 100.0 <= 10.0;
  };
  for (std::size_t i = 0; i + 10 < tr.t.size() && tr.t[i] <= t1; ++i) {
    bool held = true;
    for (std::size_t k = i; k <= i + 10; ++k) held = held && within(k);
    if (!held) continue;
    int n = 0, out = 0;
    for (std::size_t k = i; k < tr.t.size() && tr.t[k] <= t1; ++k, ++n) out += within(k) ? 0 : 1;
    return {tr.t[i] * 1000.0, 100.0 * out / n};
  }
  return {NAN, NAN};
}

// Least-squares centre and depth (cents) of a 5.5 Hz vibrato over [t0, t1].
std::pair<double, double> vibrato_fit(const Track& tr, double target, double t0, double t1) {
  double m[3][4] = {};
  const double w = 2.0 * M_PI * 5.5;
  for (std::size_t i = 0; i < tr.t.size(); ++i) {
    if (tr.t[i] < t0 || tr.t[i] > t1 || tr.note[i] <= 0.0) continue;
    const double b[3] = {1.0, std::sin(w * tr.t[i]), std::cos(w * tr.t[i])};
    const double c = (tr.note[i] - target) * 100.0;
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) m[r][k] += b[r] * b[k];
      m[r][3] += b[r] * c;
    }
  }
  for (int p = 0; p < 3; ++p) {  // Gauss–Jordan, the matrix is well conditioned
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int k = 0; k < 4; ++k) m[r][k] -= f * m[p][k];
    }
  }
  const double centre = m[0][3] / m[0][0], a = m[1][3] / m[1][1], b = m[2][3] / m[2][2];
  return {centre, std::hypot(a, b)};
}

// Short-term level in dB every 5 ms over [t0, t1] of the note: the mean
// square over exactly two periods of the pitch the track reads there, so a
// steady periodic wave reads flat whatever its shape and only the envelope
// (grain seams, amplitude modulation, breath) moves it.
std::vector<double> levels_db(const std::vector<float>& y, const Track& tr, double t0, double t1,
                              long delay) {
  std::vector<double> out;
  for (std::size_t i = 0; i < tr.t.size(); ++i) {
    if (tr.t[i] < t0 || tr.t[i] > t1 || tr.note[i] <= 0.0) continue;
    const double len = 2.0 * kRate / note_hz(tr.note[i]);
    const double start = static_cast<double>(at(kLeadIn + tr.t[i]) + delay) - 0.5 * len;
    const auto first = static_cast<long>(std::floor(start));
    const auto last = static_cast<long>(std::floor(start + len));
    double acc = 0.0;
    for (long j = first; j <= last; ++j) {
      // Edge samples weigh by the part of them the window covers.
      const double w = std::min(static_cast<double>(j + 1), start + len) -
                       std::max(static_cast<double>(j), start);
      acc += w * double(y[static_cast<std::size_t>(j)]) * y[static_cast<std::size_t>(j)];
    }
    out.push_back(10.0 * std::log10(acc / len + 1e-20));
  }
  return out;
}

double sd(const std::vector<double>& v) {
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  double acc = 0.0;
  for (double x : v) acc += (x - mean) * (x - mean);
  return std::sqrt(acc / v.size());
}

// Delay of the note's onset: where the level over one A3 period first
// reaches half its held value, output against input.
long onset_delay(const std::vector<float>& x, const std::vector<float>& y) {
  const auto crossing = [](const std::vector<float>& s) {
    constexpr long kP = 218;
    double held = 0.0;
    const long h0 = at(kLeadIn + 0.5);
    for (long j = 0; j < kP; ++j) held += double(s[static_cast<std::size_t>(h0 + j)]) * s[static_cast<std::size_t>(h0 + j)];
    double acc = 0.0;
    for (long i = 0; i + kP < static_cast<long>(s.size()); ++i) {
      acc += double(s[static_cast<std::size_t>(i + kP)]) * s[static_cast<std::size_t>(i + kP)] -
             double(s[static_cast<std::size_t>(i)]) * s[static_cast<std::size_t>(i)];
      if (acc >= 0.25 * held) return i + kP / 2;
    }
    return 0L;
  };
  return std::max(0L, crossing(y) - crossing(x));
}

// --- Processors ----------------------------------------------------------------

korvex::DspParams our_params(korvex::AutotuneStyle style) {
  korvex::DspParams p;
  p.autotune_enabled = true;
  p.autotune_style = style;
  p.root_key = 9;  // A
  p.scale_is_minor = true;
  p.scale_chromatic = false;
  p.retune_speed = 1.0f;
  p.humanize_pct = 0.0f;
  p.flex_tune_pct = 0.0f;
  p.ngan_giong_vibrato = false;
  p.chong_be_harmony = false;
  p.dj_fx_vocal = false;
  p.dan_ca_mode = false;
  p.pitch_432hz_mode = false;
  p.beat_semitone_shift = 0;
  p.beat_fine_cents = 0.0f;
  return p;
}

std::vector<float> run_ours(korvex::AutotuneStyle style, const std::vector<float>& x) {
  const korvex::DspParams p = our_params(style);
  auto lead = std::make_unique<korvex::PitchCorrector>();
  std::vector<float> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = lead->process_lead_autotune(p, x[i]);
  return y;
}

#if defined(KORVEX_HAVE_LILV)
// A minimal LV2 host for x42 autotune: every control port at its default
// but the key mask (A minor), the fastest correction and the mode; the MIDI
// port gets an empty sequence each block.
class X42Host {
 public:
  static constexpr const char* kUri = "http://gareus.org/oss/lv2/fat1";

  X42Host() : world_(lilv_world_new()) {
    lilv_world_load_all(world_);
    LilvNode* uri = lilv_new_uri(world_, kUri);
    plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
    lilv_node_free(uri);
    map_.handle = this;
    map_.map = [](LV2_URID_Map_Handle h, const char* u) { return static_cast<X42Host*>(h)->map(u); };
    map_feature_ = {LV2_URID__map, &map_};
  }
  ~X42Host() { lilv_world_free(world_); }
  X42Host(const X42Host&) = delete;
  X42Host& operator=(const X42Host&) = delete;

  bool found() const { return plugin_ != nullptr; }
  float latency() const { return latency_; }

  // A fresh instance per input, so no state carries from one to the next.
  std::vector<float> run(const std::vector<float>& x) {
    const LV2_Feature* features[] = {&map_feature_, nullptr};
    LilvInstance* inst = lilv_plugin_instantiate(plugin_, kRate, features);
    if (!inst) return {};
    const std::uint32_t ports = lilv_plugin_get_num_ports(plugin_);
    std::vector<float> mins(ports), maxs(ports), defs(ports);
    lilv_plugin_get_port_ranges_float(plugin_, mins.data(), maxs.data(), defs.data());
    LilvNode* audio = lilv_new_uri(world_, LV2_CORE__AudioPort);
    LilvNode* control = lilv_new_uri(world_, LV2_CORE__ControlPort);
    LilvNode* atom = lilv_new_uri(world_, LV2_ATOM__AtomPort);
    LilvNode* input = lilv_new_uri(world_, LV2_CORE__InputPort);
    std::vector<float> controls(ports, 0.0f);
    std::vector<float> in(kBlock), out(kBlock);
    // 8-byte aligned room for an empty sequence (and an output's capacity).
    std::vector<std::vector<std::uint64_t>> atoms;
    std::vector<LV2_Atom_Sequence*> atom_inputs;
    int latency_port = -1;
    for (std::uint32_t i = 0; i < ports; ++i) {
      const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
      const bool is_input = lilv_port_is_a(plugin_, port, input);
      const std::string sym = lilv_node_as_string(lilv_port_get_symbol(plugin_, port));
      if (lilv_port_is_a(plugin_, port, audio)) {
        lilv_instance_connect_port(inst, i, is_input ? in.data() : out.data());
      } else if (lilv_port_is_a(plugin_, port, control)) {
        controls[i] = std::isnan(defs[i]) ? (std::isnan(mins[i]) ? 0.0f : mins[i]) : defs[i];
        if (is_input) controls[i] = setting(sym, controls[i]);
        if (sym == "latency") latency_port = static_cast<int>(i);
        lilv_instance_connect_port(inst, i, &controls[i]);
      } else if (lilv_port_is_a(plugin_, port, atom)) {
        atoms.emplace_back(1024, 0);
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms.back().data());
        if (is_input) {
          atom_inputs.push_back(seq);
        } else {
          seq->atom.size = static_cast<std::uint32_t>(atoms.back().size() * 8 - sizeof(LV2_Atom));
          seq->atom.type = map(LV2_ATOM__Chunk);
        }
        lilv_instance_connect_port(inst, i, seq);
      } else {
        lilv_instance_connect_port(inst, i, nullptr);
      }
    }
    lilv_node_free(audio);
    lilv_node_free(control);
    lilv_node_free(atom);
    lilv_node_free(input);

    std::vector<float> y(x.size(), 0.0f);
    lilv_instance_activate(inst);
    for (std::size_t pos = 0; pos < x.size(); pos += kBlock) {
      const std::size_t n = std::min(kBlock, x.size() - pos);
      std::fill(in.begin(), in.end(), 0.0f);
      std::copy_n(x.begin() + static_cast<long>(pos), n, in.begin());
      for (LV2_Atom_Sequence* seq : atom_inputs) {
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->atom.type = map(LV2_ATOM__Sequence);
        seq->body.unit = 0;
        seq->body.pad = 0;
      }
      lilv_instance_run(inst, static_cast<std::uint32_t>(kBlock));
      std::copy_n(out.begin(), n, y.begin() + static_cast<long>(pos));
    }
    lilv_instance_deactivate(inst);
    if (latency_port >= 0) latency_ = controls[static_cast<std::size_t>(latency_port)];
    lilv_instance_free(inst);
    return y;
  }

 private:
  static float setting(const std::string& sym, float dflt) {
    // Note mask m00 (C) … m11 (B): A minor is A B C D E F G.
    static constexpr bool kAMinor[12] = {true, false, true, false, true, true,
                                         false, true, false, true, false, true};
    if (sym.size() == 3 && sym[0] == 'm' && std::isdigit(static_cast<unsigned char>(sym[1])))
      return kAMinor[std::stoi(sym.substr(1))] ? 1.0f : 0.0f;
    if (sym == "mode") return 0.0f;      // Auto: the pitch picks from the mask
    if (sym == "filter") return 0.02f;   // the fastest
    if (sym == "fastmode") return 1.0f;  // fast correction on
    if (sym == "corr") return 1.0f;      // full correction
    if (sym == "offset") return 0.0f;
    if (sym == "tuning") return 440.0f;
    if (sym == "enable") return 1.0f;  // bypass off, should a version have one
    if (sym == "bypass") return 0.0f;
    return dflt;
  }

  LV2_URID map(const char* uri) {
    for (std::size_t i = 0; i < uris_.size(); ++i)
      if (uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
    uris_.emplace_back(uri);
    return static_cast<LV2_URID>(uris_.size());
  }

  LilvWorld* world_;
  const LilvPlugin* plugin_ = nullptr;
  LV2_URID_Map map_{};
  LV2_Feature map_feature_{};
  std::vector<std::string> uris_;
  float latency_ = 0.0f;
};
#endif

// --- Report ----------------------------------------------------------------------

struct Figures {
  double a3_err, a3_settle, a3_out, c4_err, c4_settle, c4_out;
  double vib_centre, vib_depth, vib_kept;
  std::array<double, 4> legato_err;
  int legato_wrong;
  std::string legato_landed;
  double glide_rms;
  double ripple_held, ripple_vib, vib_dip;
  double latency_ms;
  double realtime;
};

const char* note_name(long n) {
  static const char* names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return names[((n % 12) + 12) % 12];
}

Figures measure(const std::vector<Input>& in, const std::vector<std::vector<float>>& out,
                double cpu_seconds, double input_vib_depth, const Track* input_glide) {
  Figures f{};
  const long delay = onset_delay(in[0].x, out[0]);
  f.latency_ms = delay / kRate * 1000.0;
  double audio = 0.0;
  for (const Input& i : in) audio += static_cast<double>(i.x.size()) / kRate;
  f.realtime = cpu_seconds > 0.0 ? audio / cpu_seconds : NAN;

  const Track a3 = track(out[0], kHeldSeconds, delay);
  f.a3_err = median_error(a3, 57.0, 0.25, kHeldSeconds - 0.05);
  std::tie(f.a3_settle, f.a3_out) = settle(a3, 57.0, kHeldSeconds - 0.05);
  const Track c4 = track(out[1], kHeldSeconds, delay);
  f.c4_err = median_error(c4, 60.0, 0.25, kHeldSeconds - 0.05);
  std::tie(f.c4_settle, f.c4_out) = settle(c4, 60.0, kHeldSeconds - 0.05);

  const Track vib = track(out[2], kVibratoSeconds, delay);
  std::tie(f.vib_centre, f.vib_depth) = vibrato_fit(vib, 57.0, 0.4, kVibratoSeconds - 0.05);
  f.vib_kept = 100.0 * f.vib_depth / input_vib_depth;

  const Track leg = track(out[3], 4 * kLegatoNote, delay);
  for (std::size_t k = 0; k < 4; ++k) {
    const double t0 = k * kLegatoNote + 0.2, t1 = (k + 1) * kLegatoNote - 0.04;
    f.legato_err[k] = median_error(leg, kLegatoTargets[k], t0, t1);
    const long landed = std::lround(median_note(leg, t0, t1));
    if (landed != static_cast<long>(kLegatoTargets[k])) {
      ++f.legato_wrong;
      f.legato_landed += std::string(f.legato_landed.empty() ? "" : ", ") + "note " +
                         std::to_string(k + 1) + " on " + note_name(landed) +
                         std::to_string(landed / 12 - 1);
    }
  }

  const Track glide = track(out[4], 2 * kGlideHold + 1.0, delay);
  double acc = 0.0;
  int n = 0;
  for (std::size_t i = 0; i < glide.t.size(); ++i) {
    const double t = glide.t[i];
    if (t < kGlideHold || t > kGlideHold + 1.0) continue;
    const double ref = input_glide ? input_glide->note[i] : 0.0;
    if (glide.note[i] <= 0.0 || ref <= 0.0) continue;
    acc += (glide.note[i] - ref) * (glide.note[i] - ref) * 1e4;
    ++n;
  }
  f.glide_rms = n ? std::sqrt(acc / n) : NAN;

  f.ripple_held = sd(levels_db(out[0], a3, 0.25, kHeldSeconds - 0.05, delay));
  const std::vector<double> vl = levels_db(out[2], vib, 0.4, kVibratoSeconds - 0.05, delay);
  f.ripple_vib = sd(vl);
  f.vib_dip = median(vl) - *std::min_element(vl.begin(), vl.end());
  return f;
}

std::string fmt(const char* format, double v) {
  if (std::isnan(v)) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

void print_row(const std::string& who, const Figures& f, std::vector<std::string>& notes) {
  std::printf(
      "%-8s|%6.1f %6s %4s |%6.1f %6s %4s |%+6.1f %5.1f %4.0f%% |%5.1f %5.1f %5.1f %5.1f |%6.1f |%5.3f "
      "%5.2f %4.1f |%5.2f |%6s\n",
      who.c_str(), f.a3_err, fmt("%.0f", f.a3_settle).c_str(), fmt("%.0f", f.a3_out).c_str(),
      f.c4_err, fmt("%.0f", f.c4_settle).c_str(), fmt("%.0f", f.c4_out).c_str(), f.vib_centre,
      f.vib_depth, f.vib_kept, f.legato_err[0], f.legato_err[1], f.legato_err[2],
      f.legato_err[3], f.glide_rms, f.ripple_held, f.ripple_vib, f.vib_dip, f.latency_ms,
      std::isnan(f.realtime) ? "" : fmt("%.0fx", f.realtime).c_str());
  if (f.legato_wrong) notes.push_back(who + ": legato " + f.legato_landed + " (a wrong note)");
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::vector<Input> in = inputs();
  std::vector<std::vector<float>> xs;
  for (const Input& i : in) xs.push_back(i.x);

  const Track input_glide = track(in[4].x, 2 * kGlideHold + 1.0, 0);
  const double input_vib_depth =
      vibrato_fit(track(in[2].x, kVibratoSeconds, 0), 57.0, 0.4, kVibratoSeconds - 0.05).second;

  std::printf(
      "Lead autotune on synthetic sung notes (40 harmonics, vowel formants, breath noise), key A "
      "minor, fastest correction.\n"
      "Pitch by a YIN estimator in this benchmark (40 ms frames every 5 ms), the output read "
      "its measured latency later.\n"
      "err: median |error| from 250 ms into the note (c); settle: ms to the first 50 ms within "
      "10 c (floor 20 ms + latency),\n"
      "  out: %% of frames after that beyond 10 c; vibrato: fitted centre (c from A3), depth (c), "
      "depth kept;\n"
      "legato: median |error| per note from 200 ms in (c); glide: RMS deviation from the input's "
      "pitch (c);\n"
      "ripple: SD (dB) of the level over two periods, every 5 ms, on the held A3 and on the "
      "vibrato, and the vibrato's deepest dip (dB);\n"
      "lat: onset delay (ms); speed: audio seconds per CPU second.\n\n");
  std::printf("%-8s|%18s |%18s |%19s |%24s |%6s |%15s |%5s |%6s\n", "", "A3 +30 c", "C4 -40 c",
              "vibrato", "legato", "glide", "ripple", "lat", "speed");
  std::printf("%-8s|%6s %6s %4s |%6s %6s %4s |%6s %5s %5s |%5s %5s %5s %5s |%6s |%5s %5s %4s |%5s |\n",
              "", "err", "settle", "out%", "err", "settle", "out%", "centre", "depth", "kept",
              "A3", "C4", "E4", "D4", "rms", "held", "vib", "dip", "ms");
  std::vector<std::string> notes;
  print_row("input", measure(in, xs, 0.0, input_vib_depth, &input_glide), notes);

  constexpr std::array<korvex::AutotuneStyle, 3> kStyles = {
      korvex::AutotuneStyle::Natural, korvex::AutotuneStyle::Exact, korvex::AutotuneStyle::Hard};
  for (const korvex::AutotuneStyle style : kStyles) {
    std::vector<std::vector<float>> out;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Input& i : in) out.push_back(run_ours(style, i.x));
    const double cpu = seconds_since(t0);
    print_row(std::string(korvex::kAutotuneStyleNames[static_cast<std::size_t>(style)]),
              measure(in, out, cpu, input_vib_depth, &input_glide), notes);
  }

#if defined(KORVEX_HAVE_LILV)
  X42Host x42;
  if (x42.found()) {
    std::vector<std::vector<float>> out;
    const auto t0 = std::chrono::steady_clock::now();
    for (const Input& i : in) out.push_back(x42.run(i.x));
    const double cpu = seconds_since(t0);
    if (std::any_of(out.begin(), out.end(), [](const auto& o) { return o.empty(); })) {
      notes.push_back("x42: could not be instantiated");
    } else {
      print_row("x42", measure(in, out, cpu, input_vib_depth, &input_glide), notes);
      // The key mask took: A#3 +10 c is outside A minor and goes to B3.
      const std::vector<float> off_key = x42.run(sung([](double) { return 58.1; }, 0.6));
      const double landed = median_note(track(off_key, 0.6, 0), 0.3, 0.55);
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "x42 (%s): reports %.0f samples of latency; key mask check: A#3 +10 c comes "
                    "out at note %.2f (B3 is 59)",
                    X42Host::kUri, x42.latency(), landed);
      notes.push_back(buf);
    }
  } else {
    notes.push_back(std::string("x42 autotune (") + X42Host::kUri +
                    ") is not installed: only our styles were measured");
  }
#else
  notes.push_back(
      "built without lilv: only our styles were measured (the peer needs liblilv-dev, lv2-dev "
      "and x42-plugins)");
#endif
  std::printf("\n");
  for (const std::string& n : notes) std::printf("%s\n", n.c_str());
  return 0;
}
