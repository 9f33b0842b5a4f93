// Test files made on the fly, in one temporary folder per test program that
// is removed when the program ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <stdlib.h>

namespace korvex::test_files {

class FixtureDir {
 public:
  FixtureDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kx_fixtures_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~FixtureDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FixtureDir(const FixtureDir&) = delete;
  FixtureDir& operator=(const FixtureDir&) = delete;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline const FixtureDir& fixtures() {
  static const FixtureDir dir;
  return dir;
}

// Runs `ffmpeg <input_and_output_args>` writing `name` in the fixture folder
// (once per name) and returns the file's path; empty, with a test failure
// that shows ffmpeg's own words, when it could not be made.
inline std::string make_fixture(const std::string& name, const std::string& args) {
  const std::filesystem::path out = fixtures().path(name);
  if (std::filesystem::exists(out)) return out.string();
  const std::filesystem::path log = fixtures().path(name + ".log");
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y " + args + " '" + out.string() +
                          "' >'" + log.string() + "' 2>&1";
  if (std::system(cmd.c_str()) != 0 || !std::filesystem::exists(out)) {
    std::ifstream in(log);
    ADD_FAILURE() << "fixture " << name << " failed: " << cmd << "\n"
                  << std::string(std::istreambuf_iterator<char>(in), {});
    return {};
  }
  return out.string();
}

}  // namespace korvex::test_files
