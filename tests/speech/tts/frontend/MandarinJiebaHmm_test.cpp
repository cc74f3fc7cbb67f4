// The jieba HMM tables' files and the Viterbi word segmentation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "TempDir.hpp"
#include "sonaveil/tts/frontend/MandarinJiebaHmm.hpp"
#include "tts/support/MandarinFrontendSupport.hpp"

namespace sonaveil::test {
namespace {

using Tables = MandarinJiebaHmmTables;
using Words = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Negative infinity rules out a start or a step; in the single-words case it blocks every start
// and transition except starting in states 1 to 3 and the step from state 3 to itself, so each
// character becomes a word of its own.
constexpr double minusInf = -std::numeric_limits<double>::infinity();

// Writes each float as its four bit-pattern bytes, least significant first, so the bytes do not
// depend on host byte order; 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
Bytes floatBytes(const std::vector<float>& values) {
    Bytes out;
    for (const float v : values) {
        const auto bits = std::bit_cast<std::uint32_t>(v);
        // Shifting by 8*k brings byte k, counted from the low end, into the low eight bits that
        // the cast keeps.
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return out;
}

// Builds one 20-byte emission record: the code point's 32 bits written as a float's bit pattern,
// then the four row values; 20 is the record size the parser's truncation message names.
Bytes emitRecord(std::uint32_t codePoint, const std::vector<float>& row) {
    // The bit_cast reinterprets the integer without converting it, so out-of-range values such as
    // 0xFFFFFFFF still reach the parser as those exact bits.
    Bytes out = floatBytes({std::bit_cast<float>(codePoint)});
    const Bytes values = floatBytes(row);
    out.insert(out.end(), values.begin(), values.end());
    return out;
}

Bytes concatBytes(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Four floats (16 bytes) is the only start size accepted; the 16 transition values (64 bytes) are
// read row by row, so row 1 is {4, 5, 6, 7} and trans()[3][2] is 14.
const Bytes kStart = floatBytes({-1, -2, -3, -4});
const Bytes kTrans = floatBytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});

// Every start score and every transition get one shared value, so the labels are chosen only by
// the emission rows or, when those are equal too, by the tie rules.
Tables uniformTables(double start, double trans,
                     std::unordered_map<std::string, Tables::Row> emit = {}) {
    return Tables({start, start, start, start},
                  std::vector<std::vector<double>>(4, {trans, trans, trans, trans}),
                  std::move(emit));
}

TEST(MandarinJiebaHmmTest, CutsByTheMostLikelyLabels) {
    struct Case {
        const char* what;
        Tables tables;
        const char* text;
        Words expected;
    };
    const Case cases[] = {
        {"empty text", uniformTables(0, 0), "", {}},
        {"one character", uniformTables(0, 0), "中", {"中"}},
        {"one character with combining marks", uniformTables(0, 0), "e\u0301", {"e\u0301"}},
        // Characters missing from the table score alike (and so large that only impossible
        // steps tell them apart): start and transitions decide.
        {"missing characters, two-character words",
         twoCharacterWordTables({}),
         "甲乙丙丁",
         {"甲乙", "丙丁"}},
        {"missing characters, single words",
         Tables({minusInf, 0, 0, 0},
                {{minusInf, minusInf, minusInf, minusInf},
                 {minusInf, minusInf, minusInf, minusInf},
                 {minusInf, minusInf, minusInf, minusInf},
                 {minusInf, minusInf, minusInf, 0}},
                {}),
         "甲乙丙",
         {"甲", "乙", "丙"}},
        // Equal scores everywhere: ties go to the predecessor listed first (end before single
        // ahead of a begin) and to end at the last character.
        {"ties", uniformTables(0, 0), "甲乙丙丁", {"甲乙", "丙丁"}},
        {"ties, odd length", uniformTables(0, 0), "甲乙丙", {"甲", "乙丙"}},
        // Every score -inf: first predecessors all the way, the last label end; the words still
        // cover the text.
        {"all scores -inf",
         Tables({minusInf, 0, 0, minusInf}, std::vector<std::vector<double>>(4, {0, 0, 0, 0}), {}),
         "甲乙丙",
         {"甲", "乙丙"}},
        {"NaN never wins", uniformTables(std::nan(""), 0), "甲乙丙", {"甲", "乙丙"}},
        // Emission rows make characters words of their own.
        {"emission decides",
         uniformTables(
             0, 0, {{"甲", {0, 0, 0, 0}}, {"乙", {-50, -50, -50, 0}}, {"丙", {-50, -50, -50, 0}}}),
         "甲乙丙",
         {"甲", "乙", "丙"}},
        // Keys match canonically equivalent characters.
        {"equivalent key",
         uniformTables(0, 0, {{"a", {0, 0, 0, 0}}, {"é", {-50, -50, -50, 0}}}),
         "ae\u0301",
         {"a", "e\u0301"}},
    };
    // SCOPED_TRACE attaches the case name to any failure inside this iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Words words = MandarinJiebaHmm(c.tables).cut(c.text);
        EXPECT_EQ(words, c.expected);
        // Joining the words must give back the input byte for byte, so no character is lost or
        // repeated even when every score is -inf or NaN.
        std::string joined;
        for (const auto& w : words) joined += w;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(MandarinJiebaHmmTest, ParseFailures) {
    // Returns the LoadError message, or "" when the tables build; any other exception escapes and
    // fails the test.
    const auto failure = [](const Bytes& start, const Bytes& trans,
                            const Bytes& emit) -> std::string {
        try {
            Tables tables(start, trans, emit);
            return "";
        } catch (const Tables::LoadError& e) {
            return e.what();
        }
    };
    // A valid record for U+4E2D, so the start and trans cases fail on their size alone.
    const Bytes good = emitRecord(0x4E2D, {1, 2, 3, 4});
    struct Case {
        Bytes start;
        Bytes trans;
        Bytes emit;
        const char* expected;
    };
    // Start must be exactly 16 bytes and trans exactly 64; emit must be a whole number of 20-byte
    // records, and a surrogate or a value above U+10FFFF is refused even after a good record,
    // while an empty emit and U+10FFFF load.
    const Case cases[] = {
        {Bytes(15), kTrans, good, "Jieba HMM table start has size 15 bytes, expected 16"},
        {Bytes(17), kTrans, good, "Jieba HMM table start has size 17 bytes, expected 16"},
        {kStart, Bytes(63), good, "Jieba HMM table trans has size 63 bytes, expected 64"},
        {kStart, Bytes(65), good, "Jieba HMM table trans has size 65 bytes, expected 64"},
        {kStart, kTrans, Bytes(21),
         "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {kStart, kTrans, concatBytes({good, emitRecord(0xD800, {0, 0, 0, 0})}),
         "Jieba HMM table emit codepoint U+D800 is truncated"},
        {kStart, kTrans, emitRecord(0x110000, {0, 0, 0, 0}),
         "Jieba HMM table emit codepoint U+110000 is truncated"},
        {kStart, kTrans, emitRecord(0xFFFFFFFF, {0, 0, 0, 0}),
         "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
        {kStart, kTrans, {}, ""},
        {kStart, kTrans, emitRecord(0x10FFFF, {0, 0, 0, 0}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(failure(c.start, c.trans, c.emit), c.expected);
    }
    // Besides the message, the error carries its kind, the table's label and the expected and
    // actual byte counts.
    try {
        Tables tables(Bytes(15), kTrans, {});
    } catch (const Tables::LoadError& e) {
        EXPECT_EQ(e.kind(), Tables::LoadError::Kind::wrongSize);
        EXPECT_EQ(e.label(), "start");
        EXPECT_EQ(e.expected(), 16);
        EXPECT_EQ(e.actual(), 15);
    }
}

TEST(MandarinJiebaHmmTest, ReadsTablesAndTheLastRecordWins) {
    // U+4E2D appears twice, so its second row replaces the first and only two keys remain.
    const Tables tables(
        kStart, kTrans,
        concatBytes({emitRecord(0x4E2D, {1, 2, 3, 4}), emitRecord(0x56FD, {5, 6, 7, 8}),
                     emitRecord(0x4E2D, {-1, -2, -3, -4.5f})}));
    // The floats are widened to double; these small integers and -4.5 are exact in both types, so
    // plain equality holds.
    EXPECT_EQ(tables.start(), (std::vector<double>{-1, -2, -3, -4}));
    EXPECT_EQ(tables.trans()[1], (std::vector<double>{4, 5, 6, 7}));
    EXPECT_EQ(tables.trans()[3][2], 14);
    EXPECT_EQ(tables.emit().size(), 2u);
    EXPECT_EQ(tables.emit().at("中"), (Tables::Row{-1, -2, -3, -4.5}));
    // An empty emission file is valid and gives an empty map.
    EXPECT_TRUE(Tables(kStart, kTrans, {}).emit().empty());
    // A compatibility ideograph is its unified ideograph.
    const Tables compat(kStart, kTrans, emitRecord(0xF900, {1, 1, 1, 1}));
    ASSERT_NE(compat.emission("\u8C48"), nullptr);
    EXPECT_NE(compat.emission("\uF900"), nullptr);
}

TEST(MandarinJiebaHmmTest, WrittenTablesReadBackSortedByCodePoint) {
    // Records given out of code-point order, to show that writing sorts them.
    const Bytes unsorted =
        concatBytes({emitRecord(0x1F600, {1, 2, 3, 4}), emitRecord(0x4E2D, {5, 6, 7, 8}),
                     emitRecord(0x41, {-1.5f, -2, -3, -4}), emitRecord(0x0958, {0, 0, 0, 1})});
    const Tables tables(kStart, kTrans, unsorted);
    // serializedData gives the three tables back as the byte buffers the constructor reads.
    const auto written = tables.serializedData();
    EXPECT_EQ(written.start, kStart);
    EXPECT_EQ(written.trans, kTrans);
    const Bytes sorted =
        concatBytes({emitRecord(0x41, {-1.5f, -2, -3, -4}), emitRecord(0x0958, {0, 0, 0, 1}),
                     emitRecord(0x4E2D, {5, 6, 7, 8}), emitRecord(0x1F600, {1, 2, 3, 4})});
    // The rows come out ascending by code point with their values unchanged.
    EXPECT_EQ(written.emit, sorted);
    EXPECT_EQ(Tables(written.start, written.trans, written.emit), tables);

    // Files written to disk load back equal; with the transition file removed, loading fails with
    // a system_error rather than a LoadError.
    testsupport::TempDir dir;
    writeJiebaTables(dir.path(), tables);
    EXPECT_EQ(Tables::load(dir.path()), tables);
    std::filesystem::remove(dir.path() / "jieba_hmm_trans.bin");
    EXPECT_THROW(Tables::load(dir.path()), std::system_error);
}

// Tables built from vectors need exactly four start scores and four rows of four transitions; any
// other shape is refused with invalid_argument.
TEST(MandarinJiebaHmmTest, WrongTableShapesAreRefused) {
    using Matrix = std::vector<std::vector<double>>;
    const Matrix square(4, std::vector<double>(4, 0.0));
    EXPECT_THROW(Tables({0, 0, 0}, square, {}), std::invalid_argument);
    EXPECT_THROW(Tables({0, 0, 0, 0, 0}, square, {}), std::invalid_argument);
    EXPECT_THROW(Tables({0, 0, 0, 0}, Matrix(3, std::vector<double>(4, 0.0)), {}),
                 std::invalid_argument);
    EXPECT_THROW(Tables({0, 0, 0, 0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0}}, {}),
                 std::invalid_argument);
    EXPECT_NO_THROW(Tables({0, 0, 0, 0}, square, {}));
}

// Raw values 0 to 3 map to states and back, and kJiebaHmmStates is indexed by that raw value; -1
// and 4 give no state.
TEST(MandarinJiebaHmmTest, StatesFromRawValues) {
    for (int raw = 0; raw < 4; ++raw) {
        ASSERT_TRUE(jiebaHmmStateFromRawValue(raw));
        EXPECT_EQ(toRawValue(*jiebaHmmStateFromRawValue(raw)), raw);
        EXPECT_EQ(toRawValue(kJiebaHmmStates[static_cast<std::size_t>(raw)]), raw);
    }
    EXPECT_FALSE(jiebaHmmStateFromRawValue(-1));
    EXPECT_FALSE(jiebaHmmStateFromRawValue(4));
}

}  // namespace
}  // namespace sonaveil::test
