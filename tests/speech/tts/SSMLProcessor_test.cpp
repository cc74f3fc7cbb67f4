// SSML tags found by pattern and resolved into text and pronunciation overrides.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sonaveil/tts/frontend/SSMLProcessor.hpp"
#include "sonaveil/tts/frontend/SSMLTagParser.hpp"

namespace sonaveil::ssml_processor_test {
namespace {

using Tokens = std::vector<std::string>;

TEST(SSMLTagParserTest, FindsTheThreeTagsLastFirstWithTheirAttributesAndByteRanges) {
    const std::string text =
        "😀 <SAY-AS Interpret-As='date' FORMAT=\"dmy\">1/2/2003</SAY-AS> and "
        "<sub alias=\"\">x</sub> <phoneme ph=\"a\">b</phoneme> <phoneme alphabet='x-sampa' "
        "ph='t@'>c</phoneme> <sub>y</sub> <say-as>z</say-as>";
    const auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 4u);
    const auto* second = std::get_if<SSMLParsedTag::Phoneme>(&tags[0].type);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, (SSMLParsedTag::Phoneme{"x-sampa", "t@", "c"}));
    EXPECT_EQ(std::get<SSMLParsedTag::Phoneme>(tags[1].type),
              (SSMLParsedTag::Phoneme{"ipa", "a", "b"}));
    EXPECT_EQ(std::get<SSMLParsedTag::Sub>(tags[2].type), (SSMLParsedTag::Sub{"", "x"}));
    EXPECT_EQ(std::get<SSMLParsedTag::SayAs>(tags[3].type),
              (SSMLParsedTag::SayAs{"date", "dmy", "1/2/2003"}));
    // Byte offsets, past the four bytes of the emoji.
    EXPECT_EQ(tags[3].range.begin, 5u);
    EXPECT_EQ(text.substr(tags[3].range.begin, tags[3].range.end - tags[3].range.begin),
              "<SAY-AS Interpret-As='date' FORMAT=\"dmy\">1/2/2003</SAY-AS>");
    EXPECT_EQ(text.substr(tags[1].range.begin, tags[1].range.end - tags[1].range.begin),
              "<phoneme ph=\"a\">b</phoneme>");
}

TEST(SSMLProcessorTest, TextWithoutTagsAndTagsWithoutTheirAttributeStayAsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"a > b & c", "a > b & c"},
        {"<sub>WWW</sub> rocks", "<sub>WWW</sub> rocks"},
        {"<phoneme>x</phoneme>", "<phoneme>x</phoneme>"},
        {"<b>bold</b>", "<b>bold</b>"},
        // Tags do not nest: only the inner one is a tag.
        {"<sub alias='a'><sub alias='b'>x</sub></sub>", "<sub alias='a'>b</sub>"},
    };
    for (const auto& [text, expected] : cases) {
        const auto result = SSMLProcessor::process(text);
        EXPECT_EQ(result.text, expected);
        EXPECT_TRUE(result.phoneticOverrides.empty());
    }
}

TEST(SSMLProcessorTest, SubAndSayAsAreReplacedAndUnknownKindsKeepTheirContent) {
    EXPECT_EQ(SSMLProcessor::process("<sub alias=\"World Wide Web\">WWW</sub> rocks").text,
              "World Wide Web rocks");
    EXPECT_EQ(SSMLProcessor::process("On <say-as interpret-as='date'>12/25/2024</say-as>, "
                                     "<say-as interpret-as='currency'> $5 </say-as>")
                  .text,
              "On December twenty-fifth twenty twenty-four,  $5 ");
}

TEST(SSMLProcessorTest, PhonemeOverridesCarryTokensScalarsAndTheWordIndex) {
    const auto result = SSMLProcessor::process("Say <phoneme ph=\"t ə m\">tomato</phoneme>");
    EXPECT_EQ(result.text, "Say tomato");
    ASSERT_EQ(result.phoneticOverrides.size(), 1u);
    EXPECT_EQ(
        result.phoneticOverrides[0],
        (TtsPhoneticOverride{1, {"t", "ə", "m"}, {"t", " ", "ə", " ", "m"}, "t ə m", "tomato"}));

    const auto spaced = SSMLProcessor::process("<PHONEME PH = ' a\tb  c '> word\t</PHONEME>");
    ASSERT_EQ(spaced.phoneticOverrides.size(), 1u);
    EXPECT_EQ(spaced.phoneticOverrides[0].tokens, (Tokens{"a\tb", "c"}));
    EXPECT_EQ(spaced.phoneticOverrides[0].raw, " a\tb  c ");
    EXPECT_EQ(spaced.phoneticOverrides[0].word, "word");
    EXPECT_EQ(SSMLProcessor::process("<phoneme ph=''>x</phoneme>").phoneticOverrides[0].tokens,
              Tokens{""});
}

TEST(SSMLProcessorTest, WordIndicesCountTheRawMarkupBeforeTheTag) {
    // The sub tag before is still markup when the phoneme's index is taken: sub, alias, World,
    // Wide, Web, WWW and sub count.
    const auto afterSub = SSMLProcessor::process(
        "<sub alias=\"World Wide Web\">WWW</sub> <phoneme ph=\"x\">is</phoneme>");
    EXPECT_EQ(afterSub.text, "World Wide Web is");
    EXPECT_EQ(afterSub.phoneticOverrides.at(0).wordIndex, 7);

    // Written right after a word, a tag gets that word's index. The raw markup of the tags
    // before counts: a, phoneme, ph, 1, b, phoneme for the second tag; for the third also
    // phoneme, ph, 2, c, phoneme, then the emoji and # (word characters by their emoji
    // property), it and s (the typographic apostrophe separates).
    const auto joined = SSMLProcessor::process(
        "a<phoneme ph=\"1\">b</phoneme><phoneme ph=\"2\">c</phoneme> 😀 # it’s "
        "<phoneme ph=\"3\">d</phoneme>");
    EXPECT_EQ(joined.text, "abc 😀 # it’s d");
    ASSERT_EQ(joined.phoneticOverrides.size(), 3u);
    const std::pair<std::string, int> expected[] = {{"1", 0}, {"2", 6}, {"3", 15}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(joined.phoneticOverrides[i].raw, expected[i].first);
        EXPECT_EQ(joined.phoneticOverrides[i].wordIndex, expected[i].second);
    }
    // Apostrophe-like marks join a word.
    EXPECT_EQ(SSMLProcessor::process("it's o\u02BCk <phoneme ph='x'>y</phoneme>")
                  .phoneticOverrides.at(0)
                  .wordIndex,
              2);
}

TEST(SSMLProcessorTest, ALongRunOfUnclosedTagsStaysAsWrittenInsteadOfStallingTheCall) {
    // Each unclosed opening makes the phoneme pattern scan to the end of the text: quadratic
    // work that would take many minutes here.
    std::string unclosed;
    for (int i = 0; i < 100000; ++i) unclosed += "<phoneme a";
    const auto result = SSMLProcessor::process("<sub alias='b'>x</sub> " + unclosed);
    EXPECT_EQ(result.text, "b " + unclosed);
    EXPECT_TRUE(result.phoneticOverrides.empty());
}

}  // namespace
}  // namespace sonaveil::ssml_processor_test
