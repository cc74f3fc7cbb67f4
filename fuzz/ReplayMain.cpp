// Runs a fuzz target over the files given on the command line (folders: every file in them,
// in name order), as libFuzzer would replay them. Any failure aborts, as under libFuzzer.
// -max_len=N: the limit the target fuzzes with; a longer seed is an error, since libFuzzer would
// cut it short and never run it whole.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool runFile(const std::filesystem::path& path, std::size_t maxLen) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (bytes.size() > maxLen) {
        std::fprintf(stderr, "%s has %zu bytes, more than -max_len=%zu\n", path.c_str(),
                     bytes.size(), maxLen);
        return false;
    }
    std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    std::size_t maxLen = SIZE_MAX;
    for (int k = 1; k < argc; ++k) {
        const std::string_view option(argv[k]);
        constexpr std::string_view maxLenOption = "-max_len=";
        if (option.starts_with(maxLenOption)) {
            const char* first = option.data() + maxLenOption.size();
            const char* last = option.data() + option.size();
            const auto [end, ec] = std::from_chars(first, last, maxLen);
            if (ec != std::errc() || end != last) {
                std::fprintf(stderr, "bad option %s\n", argv[k]);
                return 2;
            }
            continue;
        }
        const std::filesystem::path arg(argv[k]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s <file or folder>...\n", argv[0]);
        return 2;
    }
    for (const auto& file : files) {
        if (!runFile(file, maxLen)) return 1;
    }
    std::fprintf(stderr, "%zu inputs ran\n", files.size());
    return 0;
}
