// A Magpie repository fetched from a loopback hub into an empty cache loads, and a mixed
// English text with an IPA span becomes the expected chunks and token rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/hub/HubTestSupport.hpp"
#include "sonaveil/tts/magpie/MagpieChunker.hpp"
#include "sonaveil/tts/magpie/MagpieModelStore.hpp"
#include "sonaveil/tts/magpie/MagpieTokenizer.hpp"
#include "tts/magpie/MagpieTestSupport.hpp"

namespace sonaveil::magpietest {
namespace {

class MagpieTextEndToEndTest : public hubtest::HubFixture {};

TEST_F(MagpieTextEndToEndTest, FetchedRepositoryChunksAndTokenizesText) {
    testsupport::TempDir staging;
    writeRepository(staging.path(), {}, tokenizerFixtures());
    hubtest::FakeRepo("Veltrion/magpie-tts-multilingual-357m-coreml")
        .contents(staging.path())
        .publish(server());

    MagpieModelStore store(models(), platform::ml::ComputeUnits::cpuOnly,
                           {MagpieLanguage::english}, MagpieNanocodecPrecision::fp32);
    store.load();
    const fs::path repo = store.repositoryDirectory();
    EXPECT_EQ(repo, models() / "magpie-tts");
    EXPECT_TRUE(store.hasDecoderPrefill());
    ASSERT_NE(store.nanocodecDecoder(), nullptr);
    const std::int32_t eos = store.constants()->textEosId;
    EXPECT_EQ(eos, 99);

    // A 90-character sentence of four-letter words: spelled, letter by letter.
    std::string longSentence(89, 'a');
    longSentence[0] = 'A';
    for (std::size_t i = 4; i + 2 < longSentence.size(); i += 5) longSentence[i] = ' ';
    longSentence += ".";
    const std::string first = "Hello world. Don't! Say |h \u0259 l o\u028A| now.";
    const auto chunks = MagpieChunker::chunk(first + "\n\n" + longSentence, MagpieLanguage::english);
    EXPECT_EQ(chunks, (std::vector<MagpieTextChunk>{{first, 90, 250}, {longSentence, 207, 250}}));

    MagpieTokenizer tokenizer(MagpieResourceDownloader::tokenizerURL(repo), eos);
    std::vector<std::vector<std::int32_t>> rows;
    for (const MagpieTextChunk& chunk : chunks) {
        const MagpieTokenizedText row =
            tokenizer.encode(chunk.text, MagpieLanguage::english, MagpieSynthesisOptions{});
        rows.emplace_back(row.paddedIds.begin(), row.paddedIds.begin() + row.realLength);
        EXPECT_EQ(std::count(row.mask.begin(), row.mask.end(), 1.0f), row.realLength);
    }
    const std::vector<std::int32_t> firstRow = {
        40, 41, 42, 43, 1, 47, 48, 42, 44, 6,  // HELLO WORLD.
        1, 44, 43, 45, 2, 46, 3,               // DON'T!
        1, 28, 10, 34, 1,                      // SAY, spelled
        1, 40, 41, 42, 43,                     // the IPA span after its word boundary
        1, 23, 24, 32, 6, eos};                // NOW.
    EXPECT_EQ(rows[0], firstRow);
    std::vector<std::int32_t> secondRow;
    for (const char c : longSentence) {
        secondRow.push_back(c == ' ' ? 1 : c == '.' ? 6 : 10 + (std::toupper(c) - 'A'));
    }
    secondRow.push_back(eos);
    EXPECT_EQ(rows[1], secondRow);
}

}  // namespace
}  // namespace sonaveil::magpietest
