/*
 * Builds a language pack on disk from a character vocabulary, loads its constants and the alba
 * voice, then takes one text through chunking, preparation, the frame budget, tokenizing and
 * embedding. Each chunk's result is checked at every step. Every id gets an embedding row of its
 * own, so the rows can be checked against the ids.
 */
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsConstantsLoader.hpp"
#include "sonaveil/tts/pocket_tts/PocketTtsSynthesizer.hpp"
#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil {
namespace pockettts_text_end_to_end_test {

using namespace pockettest;
using namespace PocketTtsSynthesizer;
using Ids = std::vector<std::int64_t>;

TEST(PocketTtsTextEndToEnd, PackFolderToEmbeddingRows) {
    // Characters are pieces of their own (id = code - 0x20, "▁" 0), plus "\n" (95) and two
    // words (96, 97) that score better than their letters.
    auto vocabulary = characterVocabulary();
    // The two word pieces score better than their letters, so the tokenizer takes "Hello" and
    // "world" as ids 96 and 97.
    vocabulary.push_back({"\n", -1.0f});
    vocabulary.push_back({"\u2581Hello", -0.5f});
    vocabulary.push_back({"\u2581world", -0.5f});
    testsupport::TempDir dir;
    const fs::path pack = dir.path() / "english";
    writeLanguagePack(pack, static_cast<std::int64_t>(vocabulary.size()));
    writeBytes(pack / "constants_bin" / "tokenizer.model", tokenizerModel(vocabulary));

    const PocketTtsConstantsBundle constants = PocketTtsConstantsLoader::load(pack);
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("alba", pack);
    ASSERT_EQ(voice.cacheSnapshot->layers.size(), 6u);

    // A budget of 20 keeps the first paragraph and the next sentence in one chunk. The paragraph
    // break stays in the chunk, but preparation collapses it to one space.
    const auto chunks = chunkText("Hello world.\n\nThe end came. We left it there.",
                                  constants.tokenizer, 20, PocketTtsLanguage::english);
    ASSERT_EQ(chunks, (std::vector<TextChunk>{{"Hello world. \n\nThe end came.", false},
                                              {"We left it there.", false}}));
    struct Expected {
        std::string prepared;
        std::int64_t framesAfterEos;
        std::int64_t frames;
        Ids ids;
    };
    // The first chunk has five words, so it gets no padding, a tail of 1 and 25 + 5 × 12.5 = 87
    // frames. The four-word chunk gets eight spaces, which tokenize as leading 0s, a tail of 3 and
    // 75 frames. "W" is 0x57 − 0x20 = 55.
    const Expected expected[] = {
        {"Hello world. The end came.", 1, 87,
         {96, 97, 14, 0, 52, 72, 69, 0, 69, 78, 68, 0, 67, 65, 77, 69, 14}},
        {"        We left it there.", 3, 75,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 55, 69, 0, 76, 69, 70, 84, 0, 73, 84, 0, 84, 72, 69, 82, 69, 14}},
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto [prepared, framesAfterEos] =
            prepareText(chunks[i].text, chunks[i].isMidSentence, PocketTtsLanguage::english);
        EXPECT_EQ(prepared, expected[i].prepared);
        EXPECT_EQ(framesAfterEos, expected[i].framesAfterEos);
        EXPECT_EQ(maxFrames(chunks[i].text), expected[i].frames);
        const Ids ids = tokenIds(prepared, constants.tokenizer);
        ASSERT_EQ(ids, expected[i].ids) << i;
        const auto rows = textEmbeddings(ids, constants.textEmbedTable);
        ASSERT_EQ(rows.size(), ids.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            // Column 0 holds the id and column 1023 holds the id plus 0.1023, so a wrong row would
            // show.
            EXPECT_EQ(rows[r][0], static_cast<float>(ids[r]));
            EXPECT_EQ(rows[r][1023], static_cast<float>(ids[r]) + 0.1023f);
        }
    }
}

}  // namespace pockettts_text_end_to_end_test
}  // namespace sonaveil
