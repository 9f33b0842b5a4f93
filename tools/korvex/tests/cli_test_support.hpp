// Running the built korvex program on generated audio. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace korvex::cli::test {

namespace fs = std::filesystem;

// status is the exit code, or -1 when the program did not exit normally. out and err hold
// everything it wrote.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the file as raw bytes. A file that cannot be opened yields an empty string.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen). For example, it's becomes 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A fresh folder per test, removed afterwards.
class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvex_cli_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why it is given the string's writable buffer.
    // The string then holds the created folder's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The program's own temporary files go here, where a test can see them.
    fs::create_directory(dir_ / "tmp");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload means a failed cleanup cannot throw out of TearDown.
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs the program with the folder as working directory.
  RunResult run(const std::vector<std::string>& args) const {
    // The cd and the TMPDIR assignment apply only to this one shell command, not to the test
    // process.
    std::string cmd = "cd " + shell_quote(dir_.string()) + " && TMPDIR=" + shell_quote(path("tmp")) + " " +
                      shell_quote(KORVEX_CLI);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    // Both streams go to hidden files in the folder, overwritten on each run and then read back.
    // listing() leaves these files out.
    cmd += " >" + shell_quote(path(".stdout")) + " 2>" + shell_quote(path(".stderr"));
    const int raw = std::system(cmd.c_str());
    RunResult r;
    // When WIFEXITED is false the program died of a signal, and that is reported as -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_text(path(".stdout"));
    r.err = read_text(path(".stderr"));
    return r;
  }

  // Starts the program like run() without waiting for it; wait with finish().
  pid_t start(const std::vector<std::string>& args) const {
    // Everything the child needs is made before fork: only system calls after.
    std::vector<std::string> words = {KORVEX_CLI};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv and envp pointers point into the words and env_words strings, which stay alive in
    // the child's copy of memory until execve.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_words = {"TMPDIR=" + path("tmp")};
    // The environment is copied except for any existing TMPDIR, so the child sees only the test
    // folder's tmp.
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env_words.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const std::string folder = dir_.string(), out = path(".stdout"), err = path(".stderr");
    const pid_t pid = fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      // execve keeps the signal mask and any ignored signals, so the child unblocks everything and
      // restores the default handlers. Without this, the SIGINT and SIGTERM sent by tests could be
      // blocked or ignored.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &dfl, nullptr);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 127 marks a failure to set up or to exec, before the program ran.
      if (o < 0 || e < 0 || chdir(folder.c_str()) != 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // The raw wait status of a started program.
  static int finish(pid_t pid) {
    int status = 0;
    // waitpid is retried when interrupted by a signal. The raw status is returned so callers can
    // use WIFSIGNALED and WTERMSIG.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Names in the folder and its tmp folder, hidden ones too, but not the
  // program's captured output.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const fs::path& d : {dir_, dir_ / "tmp"}) {
      for (const auto& e : fs::directory_iterator(d)) {
        // Names are relative to the test folder, so entries in tmp appear as "tmp/name", and "tmp"
        // itself also appears.
        const std::string name = fs::relative(e.path(), dir_).string();
        if (name != ".stdout" && name != ".stderr") names.insert(name);
      }
    }
    return names;
  }

  fs::path dir_;
};

// Interleaved samples of `channels` channels.
inline void write_wav(const std::string& path, const std::vector<float>& samples, int channels,
                      int rate = 48000, int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // frames is the sample count divided by channels, so a trailing partial frame is not written.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  EXPECT_EQ(sf_writef_float(f, samples.data(), frames), frames);
  sf_close(f);
}

struct SoundFile {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;  // interleaved
  // Gives 0 when channels is 0, as in the empty result of a failed read.
  std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

inline SoundFile read_sound(const std::string& path) {
  SF_INFO info{};
  SoundFile s;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // A file that cannot be opened adds a non-fatal failure and returns an empty SoundFile with rate
  // and channels 0.
  if (!f) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return s;
  }
  s.rate = info.samplerate;
  s.channels = info.channels;
  s.format = info.format;
  s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, s.samples.data(), info.frames);
  sf_close(f);
  return s;
}

// A sung line: a harmonic tone with vibrato, gliding between notes, in
// phrases separated by pauses.
inline std::vector<float> voice_like(std::size_t frames, double rate = 48000.0) {
  struct Phrase {
    double start, end, midi;
  };
  // Each phrase gives start and end in seconds plus a MIDI note. For example, 57 gives
  // 440·2^(-12/12) = 220 Hz.
  const Phrase phrases[] = {{0.25, 1.55, 57.0}, {1.9, 3.05, 60.3}, {3.5, 4.6, 62.0}};
  std::vector<float> x(frames, 0.0f);
  double phase = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (const Phrase& p : phrases) {
      if (t < p.start || t >= p.end) continue;
      // The vibrato swings ±0.3 semitone at 5.5 Hz.
      const double midi = p.midi + 0.3 * std::sin(2.0 * std::numbers::pi * 5.5 * t);  // vibrato
      const double hz = 440.0 * std::pow(2.0, (midi - 69.0) / 12.0);
      // The phase is accumulated sample by sample, so a changing pitch glides without jumps. It
      // also carries on across phrases.
      phase += 2.0 * std::numbers::pi * hz / rate;
      // A 30 ms linear fade-in and fade-out.
      const double env = std::min({1.0, (t - p.start) / 0.03, (p.end - t) / 0.03});
      double v = 0.0;
      // Six harmonics, with harmonic h at amplitude 1/h².
      for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / (h * h);
      x[i] = static_cast<float>(0.3 * env * v);
    }
  }
  return x;
}

// A beat: a kick every beat and a low chord, interleaved stereo.
inline std::vector<float> beat_like(std::size_t frames, double bpm, double rate = 48000.0) {
  std::vector<float> x(2 * frames, 0.0f);
  const double period = 60.0 / bpm;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // The time since the last beat. For example, at 100 bpm the period is 0.6 s, and t = 1.25 s
    // gives since = 0.05 s.
    const double since = std::fmod(t, period);
    // A 70 Hz sine that decays with a 40 ms time constant and restarts on each beat.
    const double kick = 0.6 * std::exp(-since / 0.04) * std::sin(2.0 * std::numbers::pi * 70.0 * since);
    double chord = 0.0;
    for (double hz : {146.83, 174.61, 220.0}) chord += 0.05 * std::sin(2.0 * std::numbers::pi * hz * t);
    x[2 * i] = static_cast<float>(kick + chord);
    // The right channel gets 0.8 of the chord, so the two channels differ.
    x[2 * i + 1] = static_cast<float>(kick + 0.8 * chord);
  }
  return x;
}

}  // namespace korvex::cli::test
