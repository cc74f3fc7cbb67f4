// A ggml Whisper model file: checked, and when the check accepts it, loaded through the
// processor (whisper.cpp's real loader) and used to transcribe one second of audio. An abort or
// crash there is a finding, and so is a file the check accepts that whisper.cpp then refuses:
// the check is meant to accept exactly what loads.
//
// The mutator knows the file's layout: it changes header fields, mel filter and vocabulary
// counts, token lengths, tensor headers, drops, repeats and swaps tensor records and cuts the
// file at the edges of its parts, where byte flips alone would rarely reach past the header.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "quorvale/core/core.hpp"
#include "test_model/ModelLayout.hpp"

namespace core = quorvale::core;
using parlowen::testmodel::ModelLayout;
using parlowen::testmodel::readI32;
using parlowen::testmodel::readModelLayout;
using parlowen::testmodel::writeI32;

// libFuzzer's own byte mutator; weak, since the replay build has no libFuzzer.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t maxSize);

namespace {

std::vector<float> oneSecond() {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
    }
    return samples;
}

bool verbose() { return std::getenv("FUZZ_VERBOSE") != nullptr; }

// Values at and around the edges the check and whisper.cpp care about.
constexpr std::int32_t kInteresting[] = {0,     1,     -1,    2,     3,          4,
                                         5,     7,     8,     15,    16,         17,
                                         24,    30,    31,    32,    64,         77,
                                         80,    100,   127,   128,   200,        201,
                                         256,   447,   448,   449,   1001,       1499,
                                         1500,  1501,  2002,  2012,  51000,      51863,
                                         51864, 51865, 51866, 51867, 0x7fffffff, -0x7fffffff - 1,
                                         -5,    99,    4096,  65536, 1 << 20};

class Mutation {
  public:
    Mutation(std::string file, unsigned seed) : file_(std::move(file)), random_(seed) {}

    std::string take() { return std::move(file_); }

    std::int32_t value(std::int32_t old) {
        switch (pick(4)) {
            case 0:
                return old + static_cast<std::int32_t>(pick(9)) - 4;
            case 1:
                return old * 2;
            default:
                return kInteresting[pick(std::size(kInteresting))];
        }
    }

    void setField(std::size_t at) { writeI32(file_, at, value(readI32(file_, at))); }

    void cutNear(std::size_t at) {
        const std::size_t delta = pick(17);
        const std::size_t to = pick(2) == 0 ? at + delta : (at > delta ? at - delta : 0);
        if (to < file_.size()) file_.resize(to);
    }

    void mutate() {
        const ModelLayout layout = readModelLayout(file_);
        const auto& tensors = layout.tensors;
        switch (pick(10)) {
            case 0:  // a header field
            case 1:
                setField(ModelLayout::headerField(1 + static_cast<int>(pick(11))));
                break;
            case 2:  // mel band or bin count
                setField(layout.melOffset + 4 * pick(2));
                break;
            case 3:  // vocabulary count, a token's length, or a token's text
                if (layout.tokenOffsets.empty() || pick(3) == 0) {
                    if (layout.vocabOffset != 0) setField(layout.vocabOffset);
                } else {
                    const std::size_t token = layout.tokenOffsets[pick(layout.tokenOffsets.size())];
                    if (pick(2) == 0) {
                        setField(token);
                    } else if (token + 5 <= file_.size()) {
                        file_[token + 4] = static_cast<char>(pick(2) == 0 ? ' ' : pick(256));
                    }
                }
                break;
            case 4:  // a tensor header field: dims, name length, type, or a size
            case 5:
                if (!tensors.empty()) {
                    const auto& t = tensors[pick(tensors.size())];
                    setField(t.offset + 4 * pick(3 + static_cast<std::size_t>(t.dims)));
                }
                break;
            case 6:  // a byte of a tensor's name
                if (!tensors.empty()) {
                    const auto& t = tensors[pick(tensors.size())];
                    const std::size_t nameAt = t.offset + 12 + 4 * static_cast<std::size_t>(t.dims);
                    if (t.dataOffset > nameAt) {
                        file_[nameAt + pick(t.dataOffset - nameAt)] = static_cast<char>(pick(256));
                    }
                }
                break;
            case 7:  // drop, repeat or swap whole tensor records
                if (!tensors.empty()) {
                    const auto& a = tensors[pick(tensors.size())];
                    const auto& b = tensors[pick(tensors.size())];
                    const std::string recordA = file_.substr(a.offset, a.end - a.offset);
                    const std::string recordB = file_.substr(b.offset, b.end - b.offset);
                    switch (pick(3)) {
                        case 0:
                            file_.erase(a.offset, a.end - a.offset);
                            break;
                        case 1:
                            file_.insert(b.end, recordA);
                            break;
                        default:
                            if (a.offset < b.offset) {
                                file_.replace(b.offset, recordB.size(), recordA);
                                file_.replace(a.offset, recordA.size(), recordB);
                            }
                    }
                }
                break;
            case 8: {  // cut at the edge of a part
                std::vector<std::size_t> edges = {ModelLayout::kHeaderBytes, layout.melOffset + 8};
                if (layout.vocabOffset != 0) edges.push_back(layout.vocabOffset);
                if (!layout.tokenOffsets.empty()) {
                    edges.push_back(layout.tokenOffsets[pick(layout.tokenOffsets.size())]);
                }
                if (layout.tensorsOffset != 0) edges.push_back(layout.tensorsOffset);
                for (const auto& t : tensors) {
                    edges.push_back(t.offset);
                    edges.push_back(t.dataOffset);
                }
                cutNear(edges[pick(edges.size())]);
                break;
            }
            default: {  // bytes changed by libFuzzer, within the header and mel filters
                if (LLVMFuzzerMutate == nullptr) break;
                const std::size_t span = std::min<std::size_t>(file_.size(), 256);
                std::string head = file_.substr(0, span);
                head.resize(span + 64);
                const std::size_t n = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(head.data()),
                                                       span, head.size());
                head.resize(n);
                file_.replace(0, span, head);
            }
        }
    }

  private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : random_() % n; }

    std::string file_;
    std::mt19937 random_;
};

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned seed) {
    Mutation mutation(std::string(reinterpret_cast<const char*>(data), size), seed);
    const unsigned rounds = 1 + seed % 3;
    for (unsigned i = 0; i < rounds; ++i) mutation.mutate();
    std::string out = mutation.take();
    if (out.size() > maxSize) out.resize(maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An abort in ggml would otherwise start a debugger for its backtrace and wait on it; the
    // sanitizer's report says where.
    static const bool quiet = ::setenv("GGML_NO_BACKTRACE", "1", 0) == 0;
    (void)quiet;
    static const auto processor = core::AudioProcessor::create();
    static const std::vector<float> audio = oneSecond();
    const std::string path = (fuzz::scratchFolder() / "model.bin").string();
    fuzz::writeFile(path, fuzz::asText(data, size));

    try {
        core::check_whisper_model_file(path);
    } catch (const core::CoreError& e) {
        if (verbose()) std::fprintf(stderr, "refused: %s\n", e.message().c_str());
        return 0;
    }
    try {
        processor->load_whisper_model(path);
    } catch (const core::CoreError& e) {
        fuzz::fail("the check accepted a file whisper.cpp does not load: " + e.message());
    }
    try {
        const std::string text = processor->transcribe_audio_samples(audio);
        if (verbose()) std::fprintf(stderr, "transcribed: \"%s\"\n", text.c_str());
    } catch (const core::CoreError& e) {
        // whisper.cpp reporting a failed decode is no crash.
        if (verbose()) std::fprintf(stderr, "transcription failed: %s\n", e.message().c_str());
    }
    processor->unload_model();
    return 0;
}
