// The check of a Whisper model file before whisper.cpp reads it: every layout whisper.cpp's
// tools write passes and loads; a file with one field changed or cut short is refused by name,
// by the check, by the processor's load (in this process: a crash would end the suite) and by
// the models folder's listing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AddressSpaceCap.hpp"
#include "FileModes.hpp"
#include "TestModels.hpp"
#include "quorvale/core/core.hpp"
#include "store_test_support.hpp"
#include "test_model/ModelLayout.hpp"

namespace {

namespace core = quorvale::core;
namespace fs = std::filesystem;
using core::CoreError;
using parlowen::testmodel::ModelLayout;
using parlowen::testmodel::readModelLayout;
using parlowen::testmodel::WeightType;
using parlowen::testmodel::writeI32;
using parlowen::testsupport::capAddressSpace;
using parlowen::testsupport::makeTinyWhisperModel;
using parlowen::testsupport::ModelOutput;
using parlowen::testsupport::readFile;
using parlowen::testsupport::TinyWhisperOptions;
using parlowen::testsupport::writeFile;
using ::testsupport::coreErrorMessage;

using parlowen::testmodel::toneSamples;

class WhisperModelFileTest : public ::testing::TestWithParam<WeightType> {
  protected:
    static void SetUpTestSuite() { parlowen::testsupport::silenceWhisperLogs(); }

    ::testsupport::TempDir tmp_;
    const fs::path dir_ = tmp_.path();
};

// Every weight type whisper.cpp's tools write, English-only and multilingual, with 80 and 128
// mel bands: checked, loaded through the processor, and decoding one second to the word the
// model is pinned to. (whisper.cpp aborts on the f32 convolutions of an all-f32 model; the
// processor hands it such a model as f16.)
TEST_P(WhisperModelFileTest, EveryPublishedLayoutPassesLoadsAndTranscribes) {
    const WeightType type = GetParam();
    const bool kQuant = type == WeightType::Q2_K || type == WeightType::Q3_K ||
                        type == WeightType::Q4_K || type == WeightType::Q5_K ||
                        type == WeightType::Q6_K;
    for (bool multilingual : {false, true}) {
        for (std::int32_t mels : {80, 128}) {
            SCOPED_TRACE((multilingual ? "multilingual, " : "English-only, ") +
                         std::to_string(mels) + " mel bands");
            TinyWhisperOptions options;
            options.output = ModelOutput::Word;
            options.weightType = type;
            options.multilingual = multilingual;
            options.nMels = mels;
            // Whole blocks per row: 32 values, 256 for the k-quants.
            options.nState = kQuant ? 256 : 32;
            const fs::path model = makeTinyWhisperModel(dir_, options);

            const core::WhisperModelHeader header = core::check_whisper_model_file(model.string());
            EXPECT_EQ(header.n_vocab, multilingual ? 51865 : 51864);
            EXPECT_EQ(header.n_mels, mels);

            auto processor = core::AudioProcessor::create();
            processor->load_whisper_model(model.string());
            EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000)), "hello");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(WeightTypes, WhisperModelFileTest,
                         ::testing::Values(WeightType::F32, WeightType::F16, WeightType::Q4_0,
                                           WeightType::Q4_1, WeightType::Q5_0, WeightType::Q5_1,
                                           WeightType::Q8_0, WeightType::Q2_K, WeightType::Q3_K,
                                           WeightType::Q4_K, WeightType::Q5_K, WeightType::Q6_K),
                         [](const ::testing::TestParamInfo<WeightType>& info) {
                             return std::string(parlowen::testmodel::weightTypeName(info.param));
                         });

using WhisperModelDamageTest = WhisperModelFileTest;

const parlowen::testmodel::TensorRecord& recordOf(const ModelLayout& layout,
                                                  const std::string& name) {
    for (const auto& t : layout.tensors) {
        if (t.name == name) return t;
    }
    throw std::runtime_error("no tensor " + name);
}

// The file check and the load both refuse `file` with `message`, and nothing is loaded.
void expectCheckAndLoadRefuse(core::AudioProcessor& processor, const fs::path& file,
                              const std::string& message) {
    constexpr auto kRefused = CoreError::Kind::ModelLoadFailed;
    EXPECT_EQ(coreErrorMessage([&] { core::check_whisper_model_file(file.string()); }, kRefused),
              message);
    EXPECT_EQ(coreErrorMessage([&] { processor.load_whisper_model(file.string()); }, kRefused),
              message);
    EXPECT_FALSE(processor.is_model_loaded());
}

// Each damage: one field of a sound tiny model changed, or the file cut, and the message that
// names it. The sound model is English-only, f16, 16 wide with 2 heads and 80 mel bands.
TEST_F(WhisperModelDamageTest, DamagedFilesAreRefusedByNameWithoutLoading) {
    TinyWhisperOptions options;
    options.output = ModelOutput::Word;
    const std::string sound = readFile(makeTinyWhisperModel(dir_, options, "sound.bin"));
    const ModelLayout layout = readModelLayout(sound);
    ASSERT_TRUE(layout.complete);
    ASSERT_EQ(sound.substr(layout.tokenOffsets.at(94), 5), std::string("\x01\0\0\0 ", 5));
    const auto field = [](int index) { return ModelLayout::headerField(index); };
    const auto& conv1 = recordOf(layout, "encoder.conv1.weight");
    const auto& mlp0 = recordOf(layout, "decoder.blocks.0.mlp.0.weight");
    const auto& lnWeight = recordOf(layout, "encoder.ln_post.weight");
    const auto& lnBias = recordOf(layout, "encoder.ln_post.bias");
    const auto& embedding = recordOf(layout, "decoder.token_embedding.weight");
    const auto cut = [](std::size_t at) { return [at](std::string& f) { f.resize(at); }; };
    const auto set = [](std::size_t at, std::int32_t v) {
        return [at, v](std::string& f) { writeI32(f, at, v); };
    };
    const auto remove = [](std::size_t from, std::size_t to) {
        return [from, to](std::string& f) { f.erase(from, to - from); };
    };

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"weight type 99", set(field(11), 99), "unknown weight type 99 in the header"},
        {"weight type -5", set(field(11), -5), "unknown weight type -5 in the header"},
        {"weight type no tool writes", set(field(11), 24),
         "unsupported weight type 24 (bf16) in the header"},
        {"audio head count 0", set(field(4), 0),
         "the header's n_audio_head 0 does not divide the state width 16"},
        {"vocabulary size below the special tokens", set(field(1), 51000),
         "the header's n_vocab is 51000; whisper.cpp reads 51864 to 51866"},
        {"text state unlike the audio state", set(field(7), 32),
         "the header's n_text_state 32 differs from n_audio_state 16"},
        {"mel bands unlike the header's", set(layout.melOffset, 81),
         "the mel filters have 81 bands, the header says 80"},
        {"cut inside the mel filters", cut(layout.melOffset + 1000),
         "the file ends inside the mel filters"},
        {"huge vocabulary count", set(layout.vocabOffset, 0x7fffffff),
         "the vocabulary holds 2147483647 tokens; whisper.cpp reads 1 to 51864"},
        {"huge word length", set(layout.tokenOffsets[0], 0x7fffffff),
         "the file ends inside the vocabulary, at token 0 of 2147483647 bytes"},
        {"cut inside the vocabulary", cut(layout.tokenOffsets[1000] + 2),
         "the file ends inside the vocabulary, at token 1000"},
        {"vocabulary without the blank token",
         [&](std::string& f) { f[layout.tokenOffsets[94] + 4] = 'X'; },
         "the vocabulary has no \" \" token"},
        {"cut before the first tensor", cut(layout.tensorsOffset),
         "the file ends before the first tensor"},
        {"tensor with 100 dimensions", set(conv1.offset, 100),
         "tensor encoder.conv1.weight has 100 dimensions"},
        {"tensor of another shape", set(conv1.offset + 12, 80),  // [3, 80, 16] to [80, 80, 16]
         "tensor encoder.conv1.weight has shape [80, 80, 16], expected [3, 80, 16]"},
        {"tensor of another type of the same size", set(embedding.offset + 8, 30),
         "tensor decoder.token_embedding.weight has type bf16, expected f16"},
        {"tensor of a type ggml does not know", set(embedding.offset + 8, 77),
         "tensor decoder.token_embedding.weight has type 77 (unknown to ggml), expected f16"},
        {"cut inside a tensor", cut(mlp0.dataOffset + 10),
         "the file ends inside tensor decoder.blocks.0.mlp.0.weight"},
        {"tensor missing", remove(lnBias.offset, lnBias.end),
         "tensor encoder.ln_post.bias is missing"},
        {"tensor twice",
         [&](std::string& f) {
             f.replace(lnBias.offset, lnBias.end - lnBias.offset,
                       sound.substr(lnWeight.offset, lnWeight.end - lnWeight.offset));
         },
         "tensor encoder.ln_post.weight appears twice"},
        {"unknown tensor name", [&](std::string& f) { f[conv1.dataOffset - 1] = '\x01'; },
         "unknown tensor \"encoder.conv1.weigh\\x01\" at byte " + std::to_string(conv1.offset)},
        {"stray bytes after the last tensor", [](std::string& f) { f += "junk"; },
         "the file ends inside the header of the tensor at byte " + std::to_string(sound.size())},
    };

    // The models folder lists the file under a catalogue name.
    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    const fs::path listed = models / "ggml-base.bin";
    auto downloader = core::ModelDownloader::create(models.string());
    auto processor = core::AudioProcessor::create();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = sound;
        c.damage(bytes);
        writeFile(listed, bytes);

        expectCheckAndLoadRefuse(*processor, listed, c.message);

        const core::ModelInfoWithStatus entry = downloader->get_available_models().at(0);
        EXPECT_EQ(entry.file_name, "ggml-base.bin");
        EXPECT_FALSE(entry.is_downloaded);
        EXPECT_EQ(entry.damage, c.message);
        EXPECT_FALSE(downloader->is_model_downloaded("ggml-base.bin"));
        EXPECT_TRUE(downloader->list_downloaded_models().empty());
    }

    // The sound file itself passes everywhere.
    writeFile(listed, sound);
    EXPECT_NO_THROW(core::check_whisper_model_file(listed.string()));
    EXPECT_EQ(downloader->get_available_models().at(0).damage, std::nullopt);
    EXPECT_TRUE(downloader->is_model_downloaded("ggml-base.bin"));
    processor->load_whisper_model(listed.string());
    EXPECT_EQ(processor->transcribe_audio_samples(toneSamples(16000)), "hello");
}

// A NaN or an infinity planted in a sound model: in an f32 or f16 tensor, in a quantized block's
// scale or min, or in the mel filters. whisper.cpp would decode such a model for as long as its
// limits allow; the check and the load refuse it, naming the part. The models folder's listing
// reads no values (it would read every model whole each time), so it still lists the file.
TEST_F(WhisperModelDamageTest, NonFiniteValuesAreRefusedByName) {
    constexpr std::uint32_t kF32Nan = 0x7fc00000, kF32Inf = 0x7f800000, kF32NegInf = 0xff800000;
    constexpr std::uint16_t kF16Nan = 0x7e00, kF16Inf = 0x7c00, kF16NegInf = 0xfc00;
    // 1e6, finite as f32, infinite as f16.
    constexpr std::uint32_t kF32Million = 0x49742400;
    constexpr auto f32 = [](std::uint32_t bits) {
        return std::string(reinterpret_cast<const char*>(&bits), 4);
    };
    constexpr auto f16 = [](std::uint16_t bits) {
        return std::string(reinterpret_cast<const char*>(&bits), 2);
    };

    enum class At { First, Last };
    struct Case {
        const char* name;
        WeightType type;
        std::string tensor;  // empty: the mel filters
        At at;
        // Where in the value or block the bytes go, and its size: ggml's block layouts keep a
        // q8_0 block's scale first (34 bytes), a q4_1 block's min after its scale (20), a q4_k
        // block's min after its scale (144), a q2_k block's scale and min last (84), and a q6_k
        // block's scale last (210).
        std::size_t within;
        std::size_t unit;
        std::string bytes;
        std::string message;
    };
    const std::string notFinite = " holds NaN or infinity";
    const std::vector<Case> cases = {
        {"NaN in an f32 tensor", WeightType::F16, "encoder.positional_embedding", At::Last, 0, 4,
         f32(kF32Nan), "tensor encoder.positional_embedding" + notFinite},
        {"+Inf in an f32 tensor", WeightType::F16, "decoder.blocks.0.mlp.0.bias", At::First, 0, 4,
         f32(kF32Inf), "tensor decoder.blocks.0.mlp.0.bias" + notFinite},
        {"-Inf in an f32 tensor", WeightType::Q8_0, "encoder.ln_post.weight", At::Last, 0, 4,
         f32(kF32NegInf), "tensor encoder.ln_post.weight" + notFinite},
        {"NaN in an f16 tensor", WeightType::F16, "decoder.token_embedding.weight", At::Last, 0, 2,
         f16(kF16Nan), "tensor decoder.token_embedding.weight" + notFinite},
        {"+Inf in an f16 tensor", WeightType::F16, "encoder.conv1.weight", At::First, 0, 2,
         f16(kF16Inf), "tensor encoder.conv1.weight" + notFinite},
        {"-Inf in an f16 convolution of a quantized model", WeightType::Q4_K,
         "encoder.conv2.weight", At::Last, 0, 2, f16(kF16NegInf),
         "tensor encoder.conv2.weight" + notFinite},
        {"NaN in a q8_0 scale", WeightType::Q8_0, "decoder.token_embedding.weight", At::Last, 0, 34,
         f16(kF16Nan), "tensor decoder.token_embedding.weight" + notFinite},
        {"+Inf in a q4_1 min", WeightType::Q4_1, "encoder.blocks.0.mlp.0.weight", At::First, 2, 20,
         f16(kF16Inf), "tensor encoder.blocks.0.mlp.0.weight" + notFinite},
        {"-Inf in a q4_k min", WeightType::Q4_K, "decoder.blocks.0.cross_attn.key.weight", At::Last,
         2, 144, f16(kF16NegInf), "tensor decoder.blocks.0.cross_attn.key.weight" + notFinite},
        {"+Inf in a q2_k min", WeightType::Q2_K, "encoder.blocks.0.attn.query.weight", At::First,
         82, 84, f16(kF16Inf), "tensor encoder.blocks.0.attn.query.weight" + notFinite},
        {"NaN in a q6_k scale", WeightType::Q6_K, "encoder.blocks.0.attn.out.weight", At::Last, 208,
         210, f16(kF16Nan), "tensor encoder.blocks.0.attn.out.weight" + notFinite},
        {"NaN in the mel filters", WeightType::F16, "", At::First, 0, 4, f32(kF32Nan),
         "the mel filters hold NaN or infinity"},
        {"+Inf in the mel filters", WeightType::Q8_0, "", At::Last, 0, 4, f32(kF32Inf),
         "the mel filters hold NaN or infinity"},
        {"-Inf in the mel filters", WeightType::F32, "", At::Last, 0, 4, f32(kF32NegInf),
         "the mel filters hold NaN or infinity"},
        {"NaN in a matrix of an all-f32 model", WeightType::F32,
         "decoder.blocks.0.attn.value.weight", At::First, 0, 4, f32(kF32Nan),
         "tensor decoder.blocks.0.attn.value.weight" + notFinite},
        // The loader hands these to whisper.cpp as f16, where 1e6 is infinite.
        {"1e6 in a matrix of an all-f32 model", WeightType::F32, "encoder.blocks.0.mlp.2.weight",
         At::Last, 0, 4, f32(kF32Million),
         "tensor encoder.blocks.0.mlp.2.weight holds a value beyond the f16 range it is loaded in"},
    };

    std::map<WeightType, std::string> sound;
    const auto soundModel = [&](WeightType type) -> const std::string& {
        auto found = sound.find(type);
        if (found != sound.end()) return found->second;
        TinyWhisperOptions options;
        options.output = ModelOutput::Word;
        options.weightType = type;
        // Whole blocks per row: 32 values, 256 for the k-quants.
        const bool kQuant =
            type == WeightType::Q2_K || type == WeightType::Q4_K || type == WeightType::Q6_K;
        options.nState = kQuant ? 256 : 32;
        const std::string name = std::string(parlowen::testmodel::weightTypeName(type)) + ".bin";
        return sound.emplace(type, readFile(makeTinyWhisperModel(dir_ / "sound", options, name)))
            .first->second;
    };

    const fs::path models = dir_ / "models";
    fs::create_directories(models);
    const fs::path listed = models / "ggml-base.bin";
    auto downloader = core::ModelDownloader::create(models.string());
    auto processor = core::AudioProcessor::create();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = soundModel(c.type);
        const ModelLayout layout = readModelLayout(bytes);
        ASSERT_TRUE(layout.complete);
        std::size_t begin = layout.melOffset + 8;
        std::size_t end = layout.vocabOffset;
        if (!c.tensor.empty()) {
            begin = recordOf(layout, c.tensor).dataOffset;
            end = recordOf(layout, c.tensor).end;
        }
        ASSERT_EQ((end - begin) % c.unit, 0u);
        const std::size_t at = (c.at == At::First ? begin : end - c.unit) + c.within;
        bytes.replace(at, c.bytes.size(), c.bytes);
        writeFile(listed, bytes);

        expectCheckAndLoadRefuse(*processor, listed, c.message);
        EXPECT_EQ(downloader->get_available_models().at(0).damage, std::nullopt);
    }
}

// A model whose weights need more memory than the process can get: whisper.cpp would abort on
// its failed allocation, the load refuses the model instead and the process goes on. The
// model (a sparse file of over 64 GB: 16384 wide, f16) is loaded in a child process capped a
// few GB above what it maps already.
TEST_F(WhisperModelDamageTest, AModelLargerThanMemoryIsRefusedWithoutAbort) {
    TinyWhisperOptions options;
    options.sparse = true;
    options.nState = 16384;
    options.nHead = 16;
    options.nAudioLayers = 8;
    options.nTextLayers = 2;
    const fs::path model = makeTinyWhisperModel(dir_, options, "huge.bin");
    const std::uintmax_t megabytes = fs::file_size(model) / 1'000'000;
    ASSERT_GT(megabytes, 64'000u);
    // Nearly all of the file is weights, and whisper.cpp takes them as they are stored.
    const std::string needs = "the model needs (" + std::to_string(megabytes) + "|" +
                              std::to_string(megabytes + 1) +
                              ") MB of memory for its weights, more than can be allocated";

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            capAddressSpace(std::uint64_t{4} << 30);
            try {
                core::AudioProcessor::create()->load_whisper_model(model.string());
            } catch (const CoreError& e) {
                std::fprintf(stderr, "%s\n", e.message().c_str());
                std::_Exit(e.kind() == CoreError::Kind::ModelLoadFailed ? 0 : 1);
            }
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), needs);
}

}  // namespace
