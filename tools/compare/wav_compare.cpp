// korvex-wav-compare A B [--max-diff X]: compares two renders of the same
// input sample by sample. Prints how many samples are bit-identical, the
// largest difference over the whole file and over its first and last
// second (a difference that grows over time is drift, not rounding), and
// exits 1 when the files differ in shape, by more than X (default 0:
// bit-identical) or by a difference that grows.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Audio {
  SF_INFO info{};
  std::vector<float> samples;
};

bool read(const char* path, Audio& a) {
  SNDFILE* f = sf_open(path, SFM_READ, &a.info);
  if (!f) {
    std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
    return false;
  }
  a.samples.resize(static_cast<std::size_t>(a.info.frames) * a.info.channels);
  const sf_count_t got = sf_readf_float(f, a.samples.data(), a.info.frames);
  sf_close(f);
  return got == a.info.frames;
}

double db(double x) { return x > 0.0 ? 20.0 * std::log10(x) : -INFINITY; }

}  // namespace

int main(int argc, char** argv) {
  double max_diff = 0.0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-diff") == 0 && i + 1 < argc) {
      max_diff = std::atof(argv[++i]);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2) {
    std::fprintf(stderr, "usage: korvex-wav-compare A B [--max-diff X]\n");
    return 2;
  }
  Audio a, b;
  if (!read(files[0], a) || !read(files[1], b)) return 2;
  if (a.info.frames != b.info.frames || a.info.channels != b.info.channels ||
      a.info.samplerate != b.info.samplerate) {
    std::printf("shape differs: %lld/%d/%d frames/channels/rate against %lld/%d/%d\n",
                static_cast<long long>(a.info.frames), a.info.channels, a.info.samplerate,
                static_cast<long long>(b.info.frames), b.info.channels, b.info.samplerate);
    return 1;
  }
  const std::size_t ch = static_cast<std::size_t>(a.info.channels);
  const std::size_t frames = static_cast<std::size_t>(a.info.frames);
  const std::size_t second = static_cast<std::size_t>(a.info.samplerate);
  std::size_t same = 0, first_diff_frame = frames;
  double worst = 0.0, first_sec = 0.0, last_sec = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    const float x = a.samples[i], y = b.samples[i];
    if (std::memcmp(&x, &y, sizeof x) == 0) {
      ++same;
      continue;
    }
    const std::size_t frame = i / ch;
    first_diff_frame = std::min(first_diff_frame, frame);
    const double d = std::fabs(static_cast<double>(x) - y);
    worst = std::max(worst, d);
    sq += d * d;
    if (frame < second) first_sec = std::max(first_sec, d);
    if (frame + second >= frames) last_sec = std::max(last_sec, d);
  }
  const double rms = a.samples.empty() ? 0.0 : std::sqrt(sq / a.samples.size());
  std::printf("%zu of %zu samples bit-identical", same, a.samples.size());
  if (same == a.samples.size()) {
    std::printf("\n");
    return 0;
  }
  // Below a few steps of a float at full scale a difference is rounding,
  // whatever its trend; above, one that grows is drift, within any bound.
  const bool grows = last_sec > 4.0 * first_sec && last_sec > 1e-6;
  std::printf("; first difference at %.3f s; largest %.3g (%.1f dBFS), rms %.3g;"
              " first second %.3g, last second %.3g%s\n",
              static_cast<double>(first_diff_frame) / a.info.samplerate, worst, db(worst), rms,
              first_sec, last_sec,
              grows ? " (GROWS)" : "");
  return worst <= max_diff && !grows ? 0 : 1;
}
