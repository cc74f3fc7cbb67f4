/*
 * Checks how CoreError renders its text: message() returns it exactly as given, what() and
 * display() put a per-kind label in front, and description() and localizedDescription() quote it
 * with escapes for quotes, apostrophes, backslashes and line ends.
 */
#include <gtest/gtest.h>

#include "quorvale/core/error.hpp"

using quorvale::core::CoreError;

TEST(CoreErrorTest, FormsKeepMessageWithoutPrefix) {
    CoreError e = CoreError::modelNotLoaded("Call \"load\"\n'x'\\");
    EXPECT_EQ(e.message(), "Call \"load\"\n'x'\\");
    EXPECT_STREQ(e.what(), "Model not loaded: Call \"load\"\n'x'\\");
    EXPECT_EQ(e.description(), R"(ModelNotLoaded(message: "Call \"load\"\n\'x\'\\"))");
    EXPECT_EQ(e.localizedDescription(),
              R"(QuorvaleCore.CoreError.ModelNotLoaded(message: "Call \"load\"\n\'x\'\\"))");
    EXPECT_STREQ(CoreError::cancelled("x").what(), "Operation cancelled: x");
    EXPECT_STREQ(CoreError::ioError("x").what(), "IO error: x");
}

TEST(CoreErrorTest, DisplayKeepsTheBytesAfterANul) {
    // The length argument keeps the NUL and the bytes after it; constructing from the literal
    // alone would stop at the NUL and keep only "before".
    const std::string message("before\0after", 12);
    const CoreError e = CoreError::databaseError(message);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.display(), "Database error: " + message);
}
