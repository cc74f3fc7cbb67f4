// The check of a Whisper model file, which listing the models folder runs on every model in it,
// against one plain read of the whole file, both from the page cache. The model has the shape
// of Whisper base (512 wide, 8 heads, six layers each side, multilingual, f16: about 150 MB).
// The check reads the layout, then every stored value once to refuse NaN and infinity: one read
// of the file and a vector scan of what it read. Prints both medians and their ratio (goal: the
// check under twice the read).
//
//   bench_core_model_check [rounds]   (default 15)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PairedRounds.hpp"
#include "quorvale/core/audio/whisper_model_file.hpp"
#include "test_model/TinyWhisperModel.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file once, as a checksum would.
std::size_t readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::string pattern = (fs::temp_directory_path() / "model-check-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path model = dir / "ggml-base.bin";

    parlowen::testmodel::TinyWhisperOptions options;
    options.nState = 512;
    options.nHead = 8;
    options.nAudioLayers = 6;
    options.nTextLayers = 6;
    options.multilingual = true;
    parlowen::testmodel::writeTinyWhisperModel(model, options);

    std::size_t bytes = 0;
    // One warm-up of each puts the file in the page cache for both.
    const bench_support::PairedMedians medians = bench_support::pairedMedians(
        rounds, [&] { quorvale::core::check_whisper_model_file(model.string()); },
        [&] { bytes = readWhole(model); });
    fs::remove_all(dir);

    const double c = medians.first * 1e3;
    const double r = medians.second * 1e3;
    std::printf("model of %.1f MB, %d rounds\n", static_cast<double>(bytes) / 1e6, rounds);
    std::printf("%-32s %8.2f ms\n", "check_whisper_model_file", c);
    std::printf("%-32s %8.2f ms\n", "read of the whole file", r);
    std::printf("%-32s %8.3f (goal: under 2)\n", "ratio", c / r);
    return 0;
}
