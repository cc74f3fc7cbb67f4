/*
 * Checks Uuid: random values are version 4 in upper-case canonical text, and text parses back to
 * an equal value with the same hash. Malformed text of every listed kind is refused. A forked
 * child draws fresh random bytes rather than repeating the values the parent would produce next.
 */
#include "sonaveil/foundation/Uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <unordered_set>

namespace sonaveil {
namespace {

TEST(Uuid, RandomValuesAreVersion4InCanonicalUpperCaseText) {
    // Requires version nibble 4 at the start of the third group and variant digit 8, 9, A or B at
    // the start of the fourth, in upper case only.
    const std::regex canonical(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        Uuid id;
        const std::string text = id.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_TRUE(std::regex_match(text, canonical)) << text;
        // Two hundred values with no repeat; inserting them also exercises the std::hash
        // specialisation.
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << text;
    }
}

TEST(Uuid, TextRoundTripsAndEqualityFollowsTheBytes) {
    const Uuid id = Uuid::random();
    const auto parsed = Uuid::fromString(id.uuidString());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, id);
    EXPECT_EQ(std::hash<Uuid>{}(*parsed), std::hash<Uuid>{}(id));
    EXPECT_NE(Uuid::random(), id);

    Uuid::Bytes bytes{};
    // Byte i is 17 times i, so byte 1 is 0x11 and byte 15 is 0xFF, giving each hex digit twice in
    // the text below.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
    const Uuid fixed(bytes);
    EXPECT_EQ(fixed.uuidString(), "00112233-4455-6677-8899-AABBCCDDEEFF");
    // Parsing accepts lower case even though the text produced is upper case.
    const auto lower = Uuid::fromString("00112233-4455-6677-8899-aabbccddeeff");
    ASSERT_TRUE(lower);
    EXPECT_EQ(*lower, fixed);
    EXPECT_EQ(lower->bytes(), bytes);
}

TEST(Uuid, MalformedTextIsRefused) {
    const char* bad[] = {
        "",
        "00112233-4455-6677-8899-AABBCCDDEEF",    // 35 characters
        "00112233-4455-6677-8899-AABBCCDDEEFF0",  // 37 characters
        "0011223304455-6677-8899-AABBCCDDEEFF",   // hyphen missing
        "00112233-44556-677-8899-AABBCCDDEEFF",   // hyphen moved
        "00112233-4455-6677-8899-AABBCCDDEEFG",   // not a hex digit
        " 0112233-4455-6677-8899-AABBCCDDEEFF",   // space
        "{0112233-4455-6677-8899-AABBCCDDEEF}",   // braces
        "+0112233-4455-6677-8899-AABBCCDDEEFF",   // sign
    };
    for (const char* text : bad) EXPECT_FALSE(Uuid::fromString(text)) << text;
    // Exactly 36 characters with the hyphens in place, but the string_view length keeps a NUL in
    // the last group. It must be refused as a non-hex digit rather than end the text early.
    EXPECT_FALSE(Uuid::fromString(std::string_view("00112233-4455-6677-8899-AABBCCDDEE\0F", 36)));
}

// Random bytes are fetched in blocks; a forked child must not repeat the parent's next values.
TEST(Uuid, ForkedChildDoesNotRepeatTheParentsIdentifiers) {
    (void)Uuid::random();  // the pool of this thread now holds unused bytes
    // The pipe carries the child's 36-character text back to the parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's first value after the fork, which without fresh bytes would equal the
        // parent's next value.
        const std::string text = Uuid::random().uuidString();
        const bool ok = ::write(fds[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    char buffer[36];
    std::size_t got = 0;
    // Reads until all 36 bytes arrive or the pipe closes, since one read may return fewer.
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fds[0], buffer + got, sizeof buffer - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, sizeof buffer);
    // The parent's next value, drawn from its own pool, must differ from the child's.
    EXPECT_NE(std::string(buffer, got), Uuid::random().uuidString());
}

}  // namespace
}  // namespace sonaveil
