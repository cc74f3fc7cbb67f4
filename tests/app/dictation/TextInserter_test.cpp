/*
 * Tests TextInserter against a fake keyboard typer. chunks splits UTF-16 text into pieces of at
 * most chunkSize units. No piece ends inside a surrogate pair, and when there is more than one
 * piece the last has at least two units. insert converts the text, asks for the frontmost process,
 * types every chunk there within one session, skips chunks that fail, and logs the counts.
 */
#include "dictation/TextInserter.hpp"

#include <gtest/gtest.h>

#include <random>

#include "LogRecorder.hpp"
#include "input/FakeKeyboardTyper.hpp"

namespace parlowen {
namespace {

using platform::input::FakeKeyboardTyper;
using testing::LogRecorder;

const std::u16string emoji = u"\U0001F600";  // two code units

std::vector<std::size_t> sizes(const std::vector<std::u16string>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) out.push_back(chunk.size());
    return out;
}

TEST(TextInserterTest, ChunkSizes) {
    struct Case {
        const char* name;
        std::u16string text;
        std::vector<std::size_t> expected;
    };
    // With chunkSize 20, 21 units would leave one unit, so the full chunk gives one up: 19 and 2.
    // A cut after a high surrogate moves back one unit: 19 a's, an emoji and "bc" give 19 and 4.
    // When giving up a unit for the tail lands inside a pair, the cut moves back again: 18 a's, an
    // emoji and "b" give 18 and 3.
    const std::vector<Case> cases{
        {"empty", u"", {}},
        {"one unit", u"a", {1}},
        {"exactly twenty", std::u16string(20, u'a'), {20}},
        {"twenty-one leaves no single unit", std::u16string(21, u'a'), {19, 2}},
        {"forty-one", std::u16string(41, u'a'), {20, 19, 2}},
        {"fortytwo", std::u16string(42, u'a'), {20, 20, 2}},
        {"pair across the boundary", std::u16string(19, u'a') + emoji + u"bc", {19, 4}},
        {"pair ending the text", std::u16string(19, u'a') + emoji, {19, 2}},
        {"shortened tail lands inside a pair", std::u16string(18, u'a') + emoji + u"b", {18, 3}},
        {"only pairs",
         emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji + emoji,
         {20, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = TextInserter::chunks(c.text);
        EXPECT_EQ(sizes(chunks), c.expected);
    }
}

TEST(TextInserterTest, ChunksRejoinAndNeverSplitAPair) {
    // The fixed seed keeps the 300 random texts the same on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::u16string text;
        const int length = static_cast<int>(random() % 70);
        while (static_cast<int>(text.size()) < length) {
            if (random() % 3 == 0)
                text += emoji;
            else
                text += static_cast<char16_t>(u'a' + random() % 26);
        }
        const auto chunks = TextInserter::chunks(text);
        std::u16string joined;
        for (const auto& chunk : chunks) {
            ASSERT_FALSE(chunk.empty());
            ASSERT_LE(chunk.size(), TextInserter::chunkSize);
            // Masking with 0xFC00 and finding 0xD800 marks a high surrogate, the first half of a
            // pair.
            ASSERT_NE(chunk.back() & 0xFC00, 0xD800) << "chunk ends inside a pair";
            joined += chunk;
        }
        ASSERT_EQ(joined, text);
        if (chunks.size() > 1) {
            EXPECT_GE(chunks.back().size(), 2u);
        }
    }
}

TEST(TextInserterTest, TypesChunksAtTheFrontmostProcessAndLogs) {
    auto typer = std::make_shared<FakeKeyboardTyper>();
    typer->frontmost = 4242;
    LogRecorder logs;
    TextInserter inserter(typer, logs.sink());

    // 19 letters + "é" written as e + combining acute: 21 units, 20 user-perceived characters.
    const std::string text = std::string(19, 'x') + "e\xCC\x81";
    // The 21 units split into 19 and 2, so the combining mark stays with its "e". The log counts
    // 20 user-perceived characters, not units.
    inserter.insert(text);
    ASSERT_EQ(typer->chunks.size(), 2u);
    EXPECT_EQ(typer->chunks[0].units, std::u16string(19, u'x'));
    EXPECT_EQ(typer->chunks[1].units, u"e\u0301");
    EXPECT_EQ(typer->chunks[1].target, 4242);
    // A single session wraps every chunk of one insert.
    EXPECT_EQ(typer->sessionsStarted, 1);
    EXPECT_EQ(typer->sessionsEnded, 1);
    EXPECT_TRUE(
        logs.has(LogSinkLevel::info, "Inserting text: 2 chunks, 20 chars, target pid 4242"));
    EXPECT_TRUE(logs.has(LogSinkLevel::info, "Text insertion complete"));
    EXPECT_EQ(logs.lines.front().category, "TextInserter");
}

TEST(TextInserterTest, EmptyTextDoesNothing) {
    auto typer = std::make_shared<FakeKeyboardTyper>();
    LogRecorder logs;
    // Empty text starts no session and writes no log line.
    TextInserter(typer, logs.sink()).insert("");
    EXPECT_EQ(typer->sessionsStarted, 0);
    EXPECT_TRUE(logs.lines.empty());
}

TEST(TextInserterTest, FailedChunksAreSkippedAndCounted) {
    auto typer = std::make_shared<FakeKeyboardTyper>();
    // Chunk index 1 is the second of the 20, 20 and 2 units. It fails, and the other two are still
    // typed.
    typer->failingChunks = {1};
    LogRecorder logs;
    TextInserter inserter(typer, logs.sink());
    inserter.insert(std::string(20, 'a') + std::string(20, 'b') + std::string(2, 'c'));
    EXPECT_EQ(typer->typedText(), std::u16string(20, u'a') + u"cc");
    // No frontmost process was set, so chunks carry no target and the log says "none".
    EXPECT_EQ(typer->chunks[0].target, std::nullopt);
    EXPECT_TRUE(
        logs.has(LogSinkLevel::info, "Inserting text: 3 chunks, 42 chars, target pid none"));
    EXPECT_TRUE(logs.has(LogSinkLevel::error, "CGEvent creation failed for chunk"));
    EXPECT_TRUE(logs.has(LogSinkLevel::warning, "Text insertion completed with 1 failed chunks"));

    // With no way to type at all every chunk fails; nothing reaches the caller.
    typer->canType = false;
    logs.lines.clear();
    inserter.insert("hello");
    // "hello" fits one chunk, so the failure count is one.
    EXPECT_TRUE(logs.has(LogSinkLevel::warning, "Text insertion completed with 1 failed chunks"));
}

}  // namespace
}  // namespace parlowen
