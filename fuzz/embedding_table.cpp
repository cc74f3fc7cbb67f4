// The Qwen3 decoder's embedding table file. The first input byte's lowest bit says whether the
// file is stretched (sparsely, at no cost) to the size a table of the recogniser's dimensions
// has, so that a right header reaches the row lookups; the rest is the start of the file, its
// bytes after the header also naming the ids to look up. A failure other than the documented
// ones, or a row of the wrong width, is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "SpeechFuzzSupport.hpp"
#include "sonaveil/llm_asr/qwen3/EmbeddingWeights.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrConfig.hpp"
#include "sonaveil/llm_asr/qwen3/Qwen3AsrError.hpp"

using namespace sonaveil;

namespace {

constexpr off_t kTableBytes = 8 + static_cast<off_t>(Qwen3AsrConfig::vocabSize) *
                                      static_cast<off_t>(Qwen3AsrConfig::hiddenSize) * 2;

void stretch(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, kTableBytes) != 0) fuzz::fail("cannot stretch the table file");
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quietSystemLog();
    const auto choice = fuzz::choose(data, size, 2);
    const auto path = fuzz::inputFile(fuzz::scratchFolder(), "qwen3_asr_embeddings.bin",
                                      choice.bytes.substr(0, static_cast<std::size_t>(kTableBytes)));
    if (choice.parser == 1) stretch(path);
    try {
        const EmbeddingWeights table(path);
        if (table.vocabSize() != Qwen3AsrConfig::vocabSize ||
            table.hiddenSize() != Qwen3AsrConfig::hiddenSize)
            fuzz::fail("a table of other dimensions was taken");
        std::vector<std::int32_t> ids{-1, 0, static_cast<std::int32_t>(table.vocabSize()) - 1,
                                      static_cast<std::int32_t>(table.vocabSize())};
        for (std::size_t at = 8; at + 4 <= choice.bytes.size() && ids.size() < 16; at += 4) {
            std::int32_t id = 0;
            std::memcpy(&id, choice.bytes.data() + at, sizeof id);
            ids.push_back(id);
        }
        for (const auto& row : table.embeddings(ids)) {
            if (row.size() != static_cast<std::size_t>(table.hiddenSize()))
                fuzz::fail("a row of the wrong width");
        }
    } catch (const Qwen3AsrError&) {
    } catch (const std::system_error&) {
    } catch (...) {
        fuzz::unexpected("EmbeddingWeights");
    }
    return 0;
}
