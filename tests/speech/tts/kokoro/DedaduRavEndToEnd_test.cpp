// The Kokoro engine from a loopback hub into an empty cache, for English and Mandarin: the
// repositories (starter models paired with in-process stages), the voice packs, the shared
// English word models and the Mandarin data files are fetched; a sentence is spoken, and the
// WAV data read back holds 600 samples per aligned frame spelling the vocabulary's ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "audiofile/AudioFile.hpp"
#include "audiofile/PcmBuffer.hpp"
#include "foundation/hub/HubTestSupport.hpp"
#include "ml/testing/ModelWriter.hpp"
#include "sonaveil/foundation/StringUtils.hpp"
#include "sonaveil/tts/frontend/G2PModel.hpp"
#include "sonaveil/tts/kokoro/DedaduRavManager.hpp"
#include "tts/kokoro/DedaduRavStageStandIns.hpp"
#include "tts/support/G2PPairWriter.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"
#include "tts/support/MandarinG2pwSupport.hpp"
#include "tts/support/TtsTestSupport.hpp"

namespace sonaveil::kokorotest::endtoend_test {
namespace {

using W = platform::ml::testing::ModelWriter;
using ::testing::Contains;

void writeStarter(const fs::path& folder) {
    W w;
    w.input("x", "fp32", {1, 3});
    w.op("y", W::type("fp32", {1, 3}), "add", {{"x", "x"}, {"y", W::fp32(1)}});
    w.output("y").write(folder);
}

// Every phoneme character the sentences below can produce, numbered from 10.
std::string vocabularyJson(const std::vector<std::string>& characters) {
    std::string json = "{";
    for (std::size_t k = 0; k < characters.size(); ++k)
        json += (k ? ", \"" : "\"") + characters[k] + "\": " + std::to_string(10 + k);
    return json + "}";
}

const std::vector<std::string> kEnglishPhonemes = {"k", "æ", "t", " "};
const std::vector<std::string> kMandarinPhonemes = {"ㄋ", "ㄧ", "ㄏ", "ㄠ", "1",
                                                    "2",  "3",  "4",  "5"};

// The samples read back from WAV data, in [-1, 1], and the file's rate.
std::pair<std::vector<float>, double> readWav(const fs::path& folder,
                                              const std::vector<std::uint8_t>& wav) {
    const fs::path file = folder / "speech.wav";
    writeFileBytes(file, std::string(wav.begin(), wav.end()));
    auto audio = platform::audiofile::AudioFile::openForReading(file);
    auto buffer = *platform::audiofile::PcmBuffer::make(audio.processingFormat(),
                                                        static_cast<std::uint32_t>(audio.length()));
    audio.read(buffer);
    return {buffer.floatChannelCopy(0), audio.processingFormat().sampleRate()};
}

// The ids the samples spell: one per run of 600 samples, scaled back from the peak
// normalisation by the largest id.
std::vector<std::int32_t> spelledIds(const std::vector<float>& samples, std::int32_t largestId,
                                     std::int64_t frames) {
    std::vector<std::int32_t> ids;
    EXPECT_EQ(static_cast<std::int64_t>(samples.size()), frames * kSamplesPerFrame);
    for (std::size_t k = 0; k + kSamplesPerFrame <= samples.size(); k += kSamplesPerFrame) {
        const float first = samples[k];
        for (std::size_t j = k; j < k + kSamplesPerFrame; ++j) EXPECT_EQ(samples[j], first);
        ids.push_back(
            static_cast<std::int32_t>(std::lround(first * static_cast<float>(largestId))));
    }
    return ids;
}

// Each id repeated over its two frames.
std::vector<std::int32_t> twice(const std::vector<std::int32_t>& ids) {
    std::vector<std::int32_t> out;
    for (const std::int32_t id : ids) out.insert(out.end(), 2, id);
    return out;
}

class DedaduRavEndToEnd : public hubtest::HubFixture {
  protected:
    void SetUp() override {
        HubFixture::SetUp();
        for (const DedaduRavStage stage : allDedaduRavStages()) {
            writeStarter(staging_.path() / "ANE" / modelFileName(stage));
            writeStarter(staging_.path() / "ANE-zh" / modelFileName(stage));
        }
        writeFileBytes(staging_.path() / "ANE" / "vocab.json", vocabularyJson(kEnglishPhonemes));
        writeFileBytes(staging_.path() / "ANE" / "af_heart.bin", voicePackBytes());
        writeFileBytes(staging_.path() / "ANE-zh" / "vocab.json",
                       vocabularyJson(kMandarinPhonemes));
        writeFileBytes(staging_.path() / "ANE-zh" / "voices" / "zf_001.bin", voicePackBytes());
        writeStarter(staging_.path() / "ANE-zh" / "g2pw" / "g2pw.mlmodelc");
        test::writePinyinDict(staging_.path() / "ANE-zh" / "assets",
                              {{U'你', {"nǐ"}}, {U'好', {"hǎo", "hào"}}},
                              {{"你好", {"nǐ", "hǎo"}}});
        test::writeJiebaTables(staging_.path() / "ANE-zh" / "assets",
                               test::twoCharacterWordTables({"你", "好"}));
        writeFileBytes(staging_.path() / "ANE-zh" / "g2pw" / "vocab.txt",
                       test::textLines(test::bertVocabLines({"你", "好"})));
        writeFileBytes(staging_.path() / "ANE-zh" / "g2pw" / "POLYPHONIC_CHARS.txt",
                       test::textLines({"好 ㄏㄠˇ", "好 ㄏㄠˋ"}));
        ttstest::writeG2PPair(staging_.path() / "kokoro");
        writeFileBytes(staging_.path() / "kokoro" / "g2p_vocab.json", ttstest::kG2PPairVocabulary);
    }

    // Only the variant's folder (and, for English, the word models) is served: the loopback
    // hub rewrites its answers for every route added.
    void publish(DedaduRavVariant variant) {
        hubtest::FakeRepo repo("Veltrion/kokoro-82m-coreml");
        if (variant == DedaduRavVariant::english) {
            repo.folder("ANE", staging_.path() / "ANE").contents(staging_.path() / "kokoro");
        } else {
            repo.folder("ANE-zh", staging_.path() / "ANE-zh");
        }
        repo.publish(server());
    }

    std::unique_ptr<DedaduRavManager> manager(DedaduRavVariant variant) {
        publish(variant);
        DedaduRavManager::Hooks hooks;
        // The starter folders must load; the stages themselves are the stand-ins.
        hooks.loader = standInLoader(stageModels(script_), loads_,
                                     test::syntheticG2pwModel(512, test::scoresByPosition(2, {})),
                                     /*loadFolderFirst=*/true);
        hooks.englishG2P = DedaduRavManager::EnglishG2P::of(g2p_);
        return std::make_unique<DedaduRavManager>(variant, std::nullopt, std::nullopt,
                                                  DedaduRavComputeUnits::defaultPreset(), nullptr,
                                                  std::move(hooks));
    }

    testsupport::TempDir staging_;
    ttstest::HomeSandbox home_;
    std::shared_ptr<StageScript> script_ = std::make_shared<StageScript>();
    std::shared_ptr<LoaderLog> loads_ = std::make_shared<LoaderLog>();
    G2PModel g2p_;
};

TEST_F(DedaduRavEndToEnd, SpeaksAnEnglishSentence) {
    auto m = manager(DedaduRavVariant::english);
    m->initialize();
    const fs::path repo = home_.cache() / "Models" / "kokoro-82m-coreml" / "ANE";
    EXPECT_TRUE(fs::exists(repo / "af_heart.bin"));
    EXPECT_TRUE(fs::exists(home_.kokoro() / "G2PDecoder.mlmodelc"));

    EXPECT_EQ(m->phonemize("Cat, cat!"), "kæt kæt");
    const auto wav = m->synthesize("Cat, cat!");
    const auto [samples, rate] = readWav(staging_.path(), wav);
    EXPECT_EQ(rate, 24000.0);
    const auto ids = m->store()->vocab().encode("kæt kæt");
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 10, 11, 12, 13, 10, 11, 12, 0}));
    EXPECT_EQ(spelledIds(samples, 13, 2 * static_cast<std::int64_t>(ids.size())), twice(ids));
}

TEST_F(DedaduRavEndToEnd, SpeaksAMandarinSentence) {
    auto m = manager(DedaduRavVariant::mandarin);
    m->initialize();
    const auto result = m->synthesizeDetailed("你好");
    const std::string phonemes = m->store()->mandarinG2P().phonemize("你好");
    EXPECT_THAT(log().messages("DedaduRavModelStore"),
                Contains("Loaded Mandarin G2P (phrases=1, singles=2, jieba=true, g2pw=on)"));
    // The dictionaries came as single files, beside the repository's own folders.
    EXPECT_THAT(log().messages("DedaduRavResourceDownloader"),
                Contains("Cached pinyin_single.bin (0 KB)"));
    const auto ids = m->store()->vocab().encode(phonemes);
    // Every phoneme character has an id: nothing was dropped.
    EXPECT_EQ(ids.size(), StringUtils::graphemeClusters(phonemes).size() + 2) << phonemes;
    EXPECT_EQ(result.acousticFrames, 2 * static_cast<std::int64_t>(ids.size()));
    const auto wav = m->synthesize("你好");
    const auto [samples, rate] = readWav(staging_.path(), wav);
    EXPECT_EQ(rate, 24000.0);
    const std::int32_t largest = *std::max_element(ids.begin(), ids.end());
    EXPECT_EQ(spelledIds(samples, largest, result.acousticFrames), twice(ids));
}

}  // namespace
}  // namespace sonaveil::kokorotest::endtoend_test
