// A ggml Whisper model file: checked, and when the check accepts it, loaded through the
// processor (whisper.cpp's real loader) and used to transcribe one second of audio. An abort or
// crash there is a finding, and so is a file the check accepts that whisper.cpp then refuses:
// the check is meant to accept exactly what loads.
//
// The mutator knows the file's layout: it changes header fields, mel filter and vocabulary
// counts, token lengths, tensor headers, drops, repeats and swaps tensor records and cuts the
// file at the edges of its parts, where byte flips alone would rarely reach past the header.
// It also writes sound models of new dimensions and weight types, so whisper.cpp runs many
// shapes the check accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "quorvale/core/core.hpp"
#include "test_model/ModelLayout.hpp"
#include "test_model/TinyWhisperModel.hpp"

namespace core = quorvale::core;
using parlowen::testmodel::ModelLayout;
using parlowen::testmodel::readI32;
using parlowen::testmodel::readModelLayout;
using parlowen::testmodel::writeI32;
namespace testmodel = parlowen::testmodel;

// libFuzzer's own byte mutator; weak, since the replay build has no libFuzzer.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t maxSize);

namespace {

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

    // Wrapping arithmetic: the fields are 32-bit words, whatever they held.
    std::int32_t value(std::int32_t old) {
        const auto bits = static_cast<std::uint32_t>(old);
        switch (pick(4)) {
            case 0:
                return static_cast<std::int32_t>(bits + static_cast<std::uint32_t>(pick(9)) - 4u);
            case 1:
                return static_cast<std::int32_t>(bits * 2u);
            default:
                return kInteresting[pick(std::size(kInteresting))];
        }
    }

    void setField(std::size_t at) { writeI32(file_, at, value(readI32(file_, at))); }

    // The four bytes at `at`: an f32 or f16 NaN or infinity, or one bit flipped.
    void plantValue(std::size_t at) {
        static constexpr std::uint32_t kValues[] = {0x7fc00000, 0x7f800000, 0xff800000,
                                                    0x00007e00, 0x00007c00, 0x0000fc00};
        std::uint32_t bits = static_cast<std::uint32_t>(readI32(file_, at));
        if (pick(3) == 0) {
            bits ^= 1u << pick(32);
        } else {
            const std::uint32_t v = kValues[pick(std::size(kValues))];
            // A 16-bit value replaces the low half only.
            bits = v > 0xffff ? v : (bits & 0xffff0000u) | v;
        }
        writeI32(file_, at, static_cast<std::int32_t>(bits));
    }

    void cutNear(std::size_t at) {
        const std::size_t delta = pick(17);
        const std::size_t to = pick(2) == 0 ? at + delta : (at > delta ? at - delta : 0);
        if (to < file_.size()) file_.resize(to);
    }

    void mutate() {
        const ModelLayout layout = readModelLayout(file_);
        const auto& tensors = layout.tensors;
        switch (pick(11)) {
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
            case 9:  // a stored value: a NaN, an infinity or one bit flipped, at 32 or 16 bits
                if (!tensors.empty() && pick(2) == 0) {
                    const auto& t = tensors[pick(tensors.size())];
                    if (t.end <= file_.size() && t.end > t.dataOffset + 4) {
                        plantValue(t.dataOffset + 2 * pick((t.end - t.dataOffset) / 2 - 1));
                    }
                } else if (layout.vocabOffset > layout.melOffset + 12) {
                    plantValue(layout.melOffset + 8 +
                               4 * pick((layout.vocabOffset - layout.melOffset - 12) / 4));
                }
                break;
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

    // A sound model of other dimensions, as make-test-model writes it: whisper.cpp gets to run
    // many shapes the check accepts, not only the seeds' few. Left as it was when the model
    // would not fit `maxSize`.
    void freshModel(std::size_t maxSize) {
        testmodel::TinyWhisperOptions o;
        static constexpr testmodel::WeightType kTypes[] = {
            testmodel::WeightType::F16,  testmodel::WeightType::F16,  testmodel::WeightType::F32,
            testmodel::WeightType::Q4_0, testmodel::WeightType::Q4_1, testmodel::WeightType::Q5_0,
            testmodel::WeightType::Q5_1, testmodel::WeightType::Q8_0};
        o.weightType = kTypes[pick(std::size(kTypes))];
        const bool quantized = o.weightType != testmodel::WeightType::F16 &&
                               o.weightType != testmodel::WeightType::F32;
        o.nState = quantized ? 32 : static_cast<std::int32_t>(1 + pick(4));
        o.nHead = o.nState % 2 == 0 && pick(2) == 0 ? 2 : 1;
        o.nAudioLayers = static_cast<std::int32_t>(1 + pick(2));
        o.nTextLayers = static_cast<std::int32_t>(1 + pick(2));
        o.nMels = pick(2) == 0 ? static_cast<std::int32_t>(1 + pick(128)) : 80;
        o.nAudioCtx = static_cast<std::int32_t>(1 + pick(quantized ? 16 : 1500));
        o.nTextCtx = static_cast<std::int32_t>(16 + pick(433));
        o.multilingual = pick(2) == 0;
        o.vocabTokens = static_cast<std::int32_t>(128 + pick(400));
        o.seed = static_cast<std::uint32_t>(random_());
        // Pinned to a short output: random weights make beam search with temperature fallback
        // run for a minute and more on one second of audio, slow but no fault.
        if (pick(2) == 0) {
            o.output = testmodel::ModelOutput::EndOfText;
        } else {
            o.output = testmodel::ModelOutput::Word;
            o.word = pick(2) == 0 ? " hello" : " Zq";
        }
        const auto path = fuzz::scratchFolder() / "fresh.bin";
        try {
            testmodel::writeTinyWhisperModel(path, o);
        } catch (const std::exception&) {
            return;
        }
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() <= maxSize) file_ = std::move(bytes);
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
    // One time in four a sound model of new dimensions, damaged further or not.
    if (seed % 4 == 0) mutation.freshModel(maxSize);
    const unsigned rounds = seed % 8 == 0 ? 0 : 1 + seed % 3;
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
    static const std::vector<float> audio = parlowen::testmodel::toneSamples(16000);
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
