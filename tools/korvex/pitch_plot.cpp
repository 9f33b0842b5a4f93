/*
 * Draws detected and corrected pitch over time as a PNG or SVG chart with cairo. write_pitch_plot
 * chooses the surface from the extension and hands it to draw. draw fixes a time and note range
 * from the points, shades the notes of the key named in the info, adds grid lines, note labels and
 * a time axis, then strokes both pitch series through draw_series, clipped to the plot area. Each
 * frequency becomes a fractional note number against the reference frequency, so one vertical unit
 * is one semitone. Cairo failures become input errors naming the file as the user gave it.
 */
#include "pitch_plot.hpp"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>

#include "analysis/key_names.hpp"
#include "analysis/title_parsing.hpp"
#include "cli_error.hpp"

namespace korvex::cli {

namespace {

// Canvas size and margins in surface units; the plot area is what lies inside the margins.
constexpr double kWidth = 1280.0;
constexpr double kHeight = 560.0;
constexpr double kLeft = 72.0;
constexpr double kRight = 24.0;
constexpr double kTop = 56.0;
constexpr double kBottom = 52.0;

std::string lower_extension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The reference maps to 69 and each octave adds 12: with a 440 Hz reference, 880 Hz gives 81 and
// 220 Hz gives 57.
double note_of(float hz, float reference) { return 12.0 * std::log2(hz / reference) + 69.0; }

// The double modulo keeps the pitch class in 0..11 and floor keeps the octave falling for negative
// notes: 60 gives index 0 and octave 4, while -1 gives index 11 and octave -2.
std::string note_label(int note) {
  const int pc = ((note % 12) + 12) % 12;
  const int octave = static_cast<int>(std::floor(note / 12.0)) - 1;
  return std::string(kNoteNames[static_cast<std::size_t>(pc)]) + std::to_string(octave);
}

// Measures the note against the key index: key 9 minor with note 60 gives degree 3, which is in
// the minor steps.
bool in_scale(int note, std::size_t key, bool minor) {
  static constexpr int kMajor[] = {0, 2, 4, 5, 7, 9, 11};
  static constexpr int kMinor[] = {0, 2, 3, 5, 7, 8, 10};
  const int degree = ((note - static_cast<int>(key)) % 12 + 12) % 12;
  const int* steps = minor ? kMinor : kMajor;
  return std::find(steps, steps + 7, degree) != steps + 7;
}

// Returns the smallest step giving at most 12 ticks: 45 s gives 5 s (9 ticks). Anything over 7200
// s gets 1200 s.
double time_step(double duration) {
  static constexpr double kSteps[] = {0.1, 0.25, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600};
  for (double s : kSteps) {
    if (duration / s <= 12.0) return s;
  }
  return 1200.0;
}

// align_x 0 puts the text's left edge at x, 0.5 centres it and 1 puts its right edge there. The
// bearings centre the ink vertically on y.
void text_at(cairo_t* cr, double x, double y, const std::string& s, double align_x) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - align_x * e.width - e.x_bearing, y - e.height / 2 - e.y_bearing);
  cairo_show_text(cr, s.c_str());
}

// Maps t0..t1 across the plot width and n0..n1 up its height, so n1 sits at the top and higher
// notes are drawn higher.
struct Frame {
  double t0, t1, n0, n1;
  double x(double t) const { return kLeft + (t - t0) / (t1 - t0) * (kWidth - kLeft - kRight); }
  double y(double n) const { return kTop + (n1 - n) / (n1 - n0) * (kHeight - kTop - kBottom); }
};

void draw_series(cairo_t* cr, const Frame& f, const std::vector<PitchPoint>& points, bool corrected,
                 float reference) {
  // open is true while a line is being continued from the previous point.
  bool open = false;
  double last = 0.0;
  for (const PitchPoint& p : points) {
    const float hz = corrected ? p.corrected_hz : p.detected_hz;
    // Zero, negative, NaN and infinite pitches break the line; the negated comparison also catches
    // NaN.
    if (!(hz > 0.0f) || !std::isfinite(hz)) {
      open = false;
      continue;
    }
    const double n = note_of(hz, reference);
    // A leap of a fifth or more within one block is no glide: draw it as a
    // jump, not as a vertical stroke.
    if (open && std::abs(n - last) >= 7.0) open = false;
    if (open) {
      cairo_line_to(cr, f.x(p.time_sec), f.y(n));
    } else {
      cairo_move_to(cr, f.x(p.time_sec), f.y(n));
      cairo_line_to(cr, f.x(p.time_sec), f.y(n));  // a lone block still shows as a dot
    }
    open = true;
    last = n;
  }
  // The whole series is stroked at once, with the width and colour set by the caller.
  cairo_stroke(cr);
}

void draw(cairo_t* cr, const std::vector<PitchPoint>& points, const PitchPlotInfo& info) {
  const ScaleInfo scale = scale_info_from_short_key(info.key_name);
  // The bounds start inverted, so lo <= hi after the loop only when at least one pitch was valid.
  double lo = 1e9, hi = -1e9;
  for (const PitchPoint& p : points) {
    for (float hz : {p.detected_hz, p.corrected_hz}) {
      if (hz > 0.0f && std::isfinite(hz)) {
        const double n = note_of(hz, info.reference_hz);
        lo = std::min(lo, n);
        hi = std::max(hi, n);
      }
    }
  }
  const bool any = lo <= hi;
  if (!any) {
    lo = 57.0;  // A3..A4 frames an empty plot
    hi = 69.0;
  }
  // Pads one semitone on each side, then widens to at least an octave: notes 60.3..64.8 give
  // 59..66, and since that span is only 7, the range is re-centred on round(62.5) = 63, giving
  // 57..69.
  lo = std::floor(lo) - 1.0;
  hi = std::ceil(hi) + 1.0;
  if (hi - lo < 12.0) {
    const double mid = std::round((lo + hi) / 2.0);
    lo = mid - 6.0;
    hi = mid + 6.0;
  }
  // Half a semitone beyond lo and hi keeps the edge bands inside the frame. The 1e-3 s floor keeps
  // the time span from being zero.
  const Frame f{0.0, std::max(info.duration_sec, 1e-3), lo - 0.5, hi + 0.5};

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // Notes of the key as light bands, every semitone as a grid line.
  const double row = f.y(0.0) - f.y(1.0);
  // Every note is labelled at 11 or more units per semitone and every other note at 5.5 or more;
  // below that, only notes divisible by 12 are labelled. The tonic is labelled in every case.
  const int label_every = row >= 11.0 ? 1 : (row >= 5.5 ? 2 : 12);
  cairo_set_font_size(cr, 11.0);
  // lo and hi are whole numbers after floor and ceil, so the casts are exact.
  for (int n = static_cast<int>(lo); n <= static_cast<int>(hi); ++n) {
    const double y = f.y(n);
    if (in_scale(n, scale.key_index, scale.minor)) {
      cairo_set_source_rgb(cr, 0.93, 0.95, 0.99);
      cairo_rectangle(cr, kLeft, y - row / 2, kWidth - kLeft - kRight, row);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    // Every twelfth line is drawn thicker.
    cairo_set_line_width(cr, (n % 12 == 0) ? 1.0 : 0.5);
    cairo_move_to(cr, kLeft, y);
    cairo_line_to(cr, kWidth - kRight, y);
    cairo_stroke(cr);
    const bool tonic = ((n - static_cast<int>(scale.key_index)) % 12 + 12) % 12 == 0;
    if (tonic || n % label_every == 0) {
      cairo_set_source_rgb(cr, tonic ? 0.1 : 0.35, tonic ? 0.2 : 0.35, tonic ? 0.6 : 0.35);
      text_at(cr, kLeft - 8, y, note_label(n), 1.0);
    }
  }

  // Time axis.
  const double step = time_step(f.t1);
  cairo_set_source_rgb(cr, 0.35, 0.35, 0.35);
  cairo_set_line_width(cr, 1.0);
  // The 1e-9 tolerance keeps a tick that lands exactly at the end from being lost to accumulated
  // rounding.
  for (double t = 0.0; t <= f.t1 + 1e-9; t += step) {
    const double x = f.x(t);
    cairo_move_to(cr, x, kHeight - kBottom);
    cairo_line_to(cr, x, kHeight - kBottom + 5);
    cairo_stroke(cr);
    char label[32];
    // Two decimals when ticks are less than a second apart, none otherwise.
    std::snprintf(label, sizeof label, step < 1.0 ? "%.2f" : "%.0f", t);
    text_at(cr, x, kHeight - kBottom + 14, label, 0.5);
  }
  text_at(cr, (kLeft + kWidth - kRight) / 2, kHeight - 14, "time (s)", 0.5);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_stroke(cr);

  // save and restore confine the clip to the two series, so the message and legend drawn
  // afterwards are not cut off.
  cairo_save(cr);
  cairo_rectangle(cr, kLeft, kTop, kWidth - kLeft - kRight, kHeight - kTop - kBottom);
  cairo_clip(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // The thin sung line on top of the thick target, so both stay visible
  // where they agree.
  cairo_set_source_rgb(cr, 0.90, 0.42, 0.08);
  cairo_set_line_width(cr, 3.0);
  draw_series(cr, f, points, true, info.reference_hz);
  cairo_set_source_rgb(cr, 0.20, 0.35, 0.75);
  cairo_set_line_width(cr, 1.2);
  draw_series(cr, f, points, false, info.reference_hz);
  cairo_restore(cr);
  if (!any) {
    cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
    cairo_set_font_size(cr, 16.0);
    text_at(cr, (kLeft + kWidth - kRight) / 2, (kTop + kHeight - kBottom) / 2, "no pitch detected", 0.5);
  }

  // Title and legend.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_font_size(cr, 17.0);
  // The scale id comes from the same scale_info lookup that shades the key's notes.
  const std::string title = info.title + "  —  key " + info.key_name + " (" + scale.scale_id + ")";
  text_at(cr, kLeft, 26, title, 0.0);
  cairo_set_font_size(cr, 12.0);
  // The legend starts 260 units left of the plot's right edge, at the height of the title line.
  const double lx = kWidth - kRight - 260;
  cairo_set_line_width(cr, 2.2);
  cairo_set_source_rgb(cr, 0.20, 0.35, 0.75);
  cairo_move_to(cr, lx, 40);
  cairo_line_to(cr, lx + 24, 40);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  text_at(cr, lx + 30, 40, "detected", 0.0);
  cairo_set_source_rgb(cr, 0.90, 0.42, 0.08);
  cairo_move_to(cr, lx + 110, 40);
  cairo_line_to(cr, lx + 134, 40);
  cairo_stroke(cr);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  text_at(cr, lx + 140, 40, "corrected", 0.0);
}

// The deleters release the surface and context even when a status check throws.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

void check_plot_extension(const std::string& path) {
  const std::string ext = lower_extension(path);
  if (ext != ".png" && ext != ".svg") {
    throw usage_error("--pitch-plot: '" + path + "' must end in .png or .svg");
  }
}

void write_pitch_plot(const std::string& path, const std::string& shown,
                      const std::vector<PitchPoint>& points, const PitchPlotInfo& info) {
  // Any extension other than .svg is drawn on an in-memory image and saved as PNG.
  const bool svg = lower_extension(path) == ".svg";
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      svg ? cairo_svg_surface_create(path.c_str(), kWidth, kHeight)
          : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(kWidth),
                                       static_cast<int>(kHeight)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    throw input_error("--pitch-plot: cannot write '" + shown +
                      "': " + cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  {
    // The inner block destroys the context before the surface is finished or saved.
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    draw(cr.get(), points, info);
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
      throw input_error("--pitch-plot: drawing failed: " +
                        std::string(cairo_status_to_string(cairo_status(cr.get()))));
    }
  }
  cairo_status_t status = CAIRO_STATUS_SUCCESS;
  if (svg) {
    // Finishing the SVG surface flushes it to the file, and its status then reports any write
    // error.
    cairo_surface_finish(surface.get());
    status = cairo_surface_status(surface.get());
  } else {
    status = cairo_surface_write_to_png(surface.get(), path.c_str());
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    throw input_error("--pitch-plot: cannot write '" + shown + "': " + cairo_status_to_string(status));
  }
}

}  // namespace korvex::cli
