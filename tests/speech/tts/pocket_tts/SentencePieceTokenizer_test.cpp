#include "sonaveil/tts/pocket_tts/SentencePieceTokenizer.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tts/pocket_tts/support/PocketTtsTestSupport.hpp"

namespace sonaveil {
namespace sentencepiecetokenizer_test {

using namespace pockettest;
using Kind = SentencePieceProto::ParseError::Kind;

std::optional<Kind> parseFault(const Bytes& bytes) {
    try {
        SentencePieceProto::parse(bytes);
    } catch (const SentencePieceProto::ParseError& error) {
        return error.kind();
    }
    return std::nullopt;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SentencePieceProto, ParseTable) {
    Bytes piece2;
    putBytes(piece2, 1, pieceMessage("x", 1.0f));
    Bytes hugeLength = {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    // 2^64 - 1 added to the position would wrap it back onto the length's last byte, which
    // with eight bytes after it reads as a whole 64-bit field.
    Bytes aboveInt64 = {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
                        'a',  'a',  'a',  'a',  'a',  'a',  'a',  'a'};
    Bytes badUtf8Piece;
    putBytes(badUtf8Piece, 1, Bytes{0xc3, 0x28});
    Bytes badUtf8;
    putBytes(badUtf8, 1, badUtf8Piece);
    Bytes truncatedScore = {0x0a, 0x03, 0x15, 0x00, 0x00};
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<Kind> fault;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"one piece", piece2, std::nullopt},
        {"group start", {0x0b}, Kind::invalidData},
        {"group end", {0x0c}, Kind::invalidData},
        {"wire type 6", {0x0e}, Kind::invalidData},
        {"wire type 7", {0x0f}, Kind::invalidData},
        {"group inside a piece", {0x0a, 0x01, 0x1b}, Kind::invalidData},
        {"length past the end", {0x0a, 0x05, 0x01}, Kind::unexpectedEnd},
        {"length past the piece", {0x0a, 0x02, 0x0a, 0x05, 0x61, 0x61}, Kind::unexpectedEnd},
        {"huge length", hugeLength, Kind::unexpectedEnd},
        {"length above INT64_MAX", aboveInt64, Kind::unexpectedEnd},
        {"varint cut off", {0x08, 0x80}, Kind::unexpectedEnd},
        {"tenth varint byte continues",
         {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         Kind::invalidData},
        {"ten-byte varint", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         std::nullopt},
        {"fixed64 cut off", {0x09, 1, 2, 3}, Kind::unexpectedEnd},
        {"score cut off", truncatedScore, Kind::unexpectedEnd},
        {"bad UTF-8", badUtf8, Kind::invalidUtf8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseFault(c.bytes), c.fault) << c.name;
    }
}

TEST(SentencePieceProto, PiecesScoresAndDefaults) {
    Bytes noScore;
    putBytes(noScore, 1, bytesOf("a"));
    Bytes twice = pieceMessage("first", 1.0f);
    const Bytes later = pieceMessage("second", 2.0f);
    twice.insert(twice.end(), later.begin(), later.end());
    Bytes model;
    putBytes(model, 1, noScore);
    putBytes(model, 1, Bytes{});
    putBytes(model, 1, twice);
    const auto pieces = SentencePieceProto::parse(concat(model, tokenizerModel({{"z", -3.5f}})));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].piece, "a");
    EXPECT_EQ(pieces[0].score, 0.0f);
    EXPECT_EQ(pieces[1].piece, "");
    EXPECT_EQ(pieces[2].piece, "second");  // later fields replace earlier ones
    EXPECT_EQ(pieces[2].score, 2.0f);
    EXPECT_EQ(pieces[3].score, -3.5f);
    // A ten-byte key whose last byte sets bit 63 names no field 1: its message is skipped.
    const Bytes wideKey = {0x8a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
    EXPECT_TRUE(SentencePieceProto::parse(wideKey).empty());
    Bytes narrowKey = wideKey;
    narrowKey[9] = 0x00;
    EXPECT_EQ(SentencePieceProto::parse(narrowKey).size(), 1u);
}

SentencePieceTokenizer tokenizer(const std::vector<std::pair<std::string, float>>& pieces) {
    return SentencePieceTokenizer(tokenizerModel(pieces));
}

TEST(SentencePieceTokenizer, SegmentsByBestScore) {
    const auto small = tokenizer(smallVocabulary());
    EXPECT_EQ(small.maxPieceLength(), 6u);
    EXPECT_TRUE(small.encode("").empty());
    EXPECT_EQ(small.encode("Hello world."), (std::vector<std::int64_t>{2, 3, 8}));
    // "a b" is searched as the four scalars ▁ a ▁ b.
    EXPECT_EQ(small.encode("a b"), (std::vector<std::int64_t>{9, 10}));
    EXPECT_EQ(small.encodeNormalized("\u2581Hello"), (std::vector<std::int64_t>{2}));
}

TEST(SentencePieceTokenizer, LaterDuplicatesWin) {
    const auto t = tokenizer({{"ab", -1.0f}, {"a", -1.0f}, {"b", -1.0f}, {"ab", -5.0f}});
    EXPECT_EQ(t.pieceToId("ab"), 3);
    // The later piece's score (-5) loses to "a" + "b" (-2).
    EXPECT_EQ(t.encodeNormalized("ab"), (std::vector<std::int64_t>{1, 2}));
}

TEST(SentencePieceTokenizer, EqualTotalsKeepTheEarliestLastPiece) {
    // "abc" as a|bc and ab|c both total -2: the final piece starting earliest (bc at 1) wins.
    const auto t = tokenizer({{"a", -1.0f}, {"bc", -1.0f}, {"ab", -1.0f}, {"c", -1.0f}});
    EXPECT_EQ(t.encodeNormalized("abc"), (std::vector<std::int64_t>{0, 1}));
}

TEST(SentencePieceTokenizer, UnreachableEndFallsBackToSingleScalars) {
    // "x" has no piece: the whole text goes scalar by scalar, "x" dropped, "ab" split.
    const auto t = tokenizer({{"ab", 0.0f}, {"a", -1.0f}, {"b", -1.0f}});
    EXPECT_EQ(t.encodeNormalized("abxab"), (std::vector<std::int64_t>{1, 2, 1, 2}));
}

TEST(SentencePieceTokenizer, DecomposedTextMatchesAComposedPiece) {
    // Candidates run up to the longest piece's scalar count, which must cover the decomposed form.
    const auto t = tokenizer({{"\u2581caf\u00e9", -1.0f}, {"c", -9.0f}, {"longer", -1.0f}});
    EXPECT_EQ(t.encode("cafe\u0301"), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(t.pieceToId("\u2581cafe\u0301"), 0);
}

TEST(SentencePieceTokenizer, VocabularyWithoutTextEncodesToNothing) {
    const auto t = tokenizer({{"", 0.0f}});
    EXPECT_EQ(t.maxPieceLength(), 0u);
    EXPECT_TRUE(t.encode("abc").empty());
    EXPECT_TRUE(tokenizer({}).encode("abc").empty());
}

}  // namespace sentencepiecetokenizer_test
}  // namespace sonaveil
