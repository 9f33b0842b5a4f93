// The beat loader fed mutated audio files. The first input byte picks the
// container's extension (the probe hint); the rest is the file.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "decoder/beat_decoder.hpp"
#include "fuzz_support.hpp"

namespace {

// The first byte modulo 8 picks the extension: byte 10 gives 10 % 8 = 2, ".mp3".
const char* const kExtensions[] = {".wav", ".aiff", ".mp3", ".m4a", ".ogg", ".flac", ".mkv", ".caf"};

// Prefixes every decoder failure message has to start with; any other text fails the run.
const char* const kMessages[] = {"Không mở được file nhạc: ", "Định dạng nhạc không hỗ trợ: ",
                                 "File nhạc không có luồng âm thanh", "Không khởi tạo được bộ giải mã: ",
                                 "File nhạc rỗng hoặc không giải mã được PCM"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no selector byte.
  if (size == 0) return 0;
  const std::string path =
      korvex::fuzz::temp_dir() + "/input" + kExtensions[data[0] % std::size(kExtensions)];
  if (!korvex::fuzz::write_file(path, data + 1, size - 1)) korvex::fuzz::fail("cannot write", path);
  const korvex::DecodeOutcome out = korvex::decode_beat_file(path);
  // A decoded track must have non-empty channels of equal length with only finite samples.
  if (out.track) {
    if (out.track->left.empty() || out.track->left.size() != out.track->right.size())
      korvex::fuzz::fail("track channels empty or of different lengths");
    for (std::size_t i = 0; i < out.track->left.size(); ++i) {
      if (!std::isfinite(out.track->left[i]) || !std::isfinite(out.track->right[i]))
        korvex::fuzz::fail("decoded sample not finite");
    }
    return 0;
  }
  for (const char* m : kMessages) {
    // rfind at position 0 is a prefix test.
    if (out.error.rfind(m, 0) == 0) return 0;
  }
  korvex::fuzz::fail("unknown error message", out.error);
}
