// Pinyin syllables parsed from tone marks and tone digits, and spelled in the Mandarin voice's
// bopomofo vocabulary.
#include <gtest/gtest.h>

#include "sonaveil/tts/frontend/MandarinBopomofoMap.hpp"
#include "sonaveil/tts/frontend/MandarinPinyinNormalizer.hpp"

namespace sonaveil::test {
namespace {

using MandarinPinyinNormalizer::Syllable;

TEST(MandarinPinyinNormalizerTest, ToneMarkedSyllables) {
    struct Case {
        const char* text;
        const char* base;
        int tone;
    };
    const Case cases[] = {
        {"zhōng", "zhong", 1},
        {"nǚ", "nv", 3},
        {"lüè", "lve", 4},  // ü keeps the tone of the marked e
        {"de", "de", 5},    // no mark: neutral tone
        {"hàó", "hao", 2},  // the later mark wins
        {"ń", "n", 2},
        {"ḿ", "m", 2},
        {"zho\u0304ng", "zhong", 1},            // a combining macron is the precomposed ō
        {"nu\u0308\u030C", "nv", 3},            // u, diaeresis, caron: ǚ
        {"Xǐ", "Xi", 3},                        // not lower-cased
        {"e\u0302\u0304", "e\u0302\u0304", 5},  // no precomposed form: copied as it is
        {"", "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::parseToneMarked(c.text),
                  (Syllable{c.base, c.tone, false}));
    }
}

TEST(MandarinPinyinNormalizerTest, NumberedSyllables) {
    struct Case {
        const char* text;
        std::optional<Syllable> expected;
    };
    const Case cases[] = {
        {"zi4", Syllable{"zi", 4, false}},
        {"ZI4", Syllable{"zi", 4, false}},
        {"lü3", Syllable{"lv", 3, false}},
        {"LÜ3", Syllable{"lv", 3, false}},
        {"lu\u03083", Syllable{"lv", 3, false}},
        {"de5", Syllable{"de", 5, false}},
        {"zi0", std::nullopt},
        {"zi6", std::nullopt},
        {"zi", std::nullopt},
        {"4", std::nullopt},
        {"", std::nullopt},
        {"z i4", std::nullopt},
        {"zí4", std::nullopt},
        {"zi４", std::nullopt},  // a full-width digit is no tone digit
        {"zi4\u0301", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MandarinPinyinNormalizer::parseNumbered(c.text), c.expected);
    }
}

TEST(MandarinBopomofoMapTest, EncodesSyllables) {
    struct Case {
        const char* base;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"zhong", 1, false, "ㄓ中1"},
        {"zi", 4, false, "ㄗㄭ4"},
        {"shi", 4, false, "ㄕ十4"},
        {"lv", 4, false, "ㄌㄩ4"},
        {"jun", 1, false, "ㄐ云1"},
        {"dui", 4, false, "ㄉ为4"},
        {"wo", 3, false, "我3"},
        {"yi", 1, false, "ㄧ1"},
        {"er", 4, false, "ㄦ4"},
        {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"nv", 3, false, "ㄋㄩ3"},
        {"lve", 4, false, "ㄌ月4"},
        {"de", 5, false, "ㄉㄜ5"},
        {"n", 2, false, "ㄋ2"},
        {"m", 2, false, "ㄇ2"},
        // Apical vowels after z, c, s and after zh, ch, sh, r; other initials keep ㄧ.
        {"si", 1, false, "ㄙㄭ1"},
        {"ci", 2, false, "ㄘㄭ2"},
        {"chi", 1, false, "ㄔ十1"},
        {"zhi", 1, false, "ㄓ十1"},
        {"ri", 4, false, "ㄖ十4"},
        {"xi", 1, false, "ㄒㄧ1"},
        {"ji", 1, false, "ㄐㄧ1"},
        {"qi", 2, false, "ㄑㄧ2"},
        {"li", 3, false, "ㄌㄧ3"},
        // u after j, q, x is ü.
        {"ju", 4, false, "ㄐㄩ4"},
        {"xuan", 1, false, "ㄒ元1"},
        {"que", 4, false, "ㄑ月4"},
        {"qun", 2, false, "ㄑ云2"},
        {"you", 3, false, "又3"},
        {"liu", 2, false, "ㄌ又2"},
        {"gun", 3, false, "ㄍ文3"},
        {"yu", 2, false, "ㄩ2"},
        {"yuan", 2, false, "元2"},
        {"weng", 1, false, "瓮1"},
        // Tones outside 1 to 5 write no digit.
        {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},
        {"ma", 0, true, "ㄇㄚㄦ"},
        {"yo", 1, false, std::nullopt},
        {"ng", 2, false, std::nullopt},
        {"lue", 4, false, std::nullopt},
        {"", 1, false, std::nullopt},
        {"un", 1, false, std::nullopt},  // ui, un and iu are rewritten only after an initial
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + std::to_string(c.tone));
        EXPECT_EQ(MandarinBopomofoMap::encode(c.base, c.tone, c.erhua), c.expected);
    }
}

TEST(MandarinBopomofoMapTest, VocabularyCharacters) {
    const auto& vocabulary = MandarinBopomofoMap::vocabularyCharacters();
    // 21 initials, 38 finals, five digits and 15 marks.
    EXPECT_EQ(vocabulary.size(), 21u + 38u + 5u + 15u);
    for (const char* in : {"ㄓ", "中", "十", "5", "—", "…", " ", "“", "ㄭ"})
        EXPECT_TRUE(MandarinBopomofoMap::isVocabularyCharacter(in)) << in;
    for (const char* out : {"a", "0", "6", "，", "ㄓ中", "", "\u00A0"})
        EXPECT_FALSE(MandarinBopomofoMap::isVocabularyCharacter(out)) << out;
    EXPECT_EQ(MandarinBopomofoMap::punctuation().size(), 15u);
    EXPECT_EQ(MandarinBopomofoMap::punctuation().front(), ";");
    EXPECT_EQ(MandarinBopomofoMap::punctuation().back(), " ");
    // The Greek question mark is canonically a semicolon.
    EXPECT_TRUE(MandarinBopomofoMap::isPunctuation("\u037E"));
    EXPECT_FALSE(MandarinBopomofoMap::isPunctuation("，"));
}

}  // namespace
}  // namespace sonaveil::test
