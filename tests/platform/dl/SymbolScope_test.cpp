/*
 * Checks that the process scope resolves getenv to the linked function's address and gives null
 * for an unknown name, and that opening a missing library throws an error naming its path.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "dl/SymbolScope.hpp"

namespace {

TEST(SymbolScopeTest, FindsSymbolsOfTheProcessAndNothingElse) {
    const auto process = platform::dl::openProcessScope();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->symbol("getenv"), reinterpret_cast<void*>(&std::getenv));
    EXPECT_EQ(process->symbol("no_such_symbol_in_this_process"), nullptr);
}

TEST(SymbolScopeTest, ALibraryThatCannotBeOpenedIsAnError) {
    try {
        platform::dl::SharedLibrary library("/nonexistent/libnothing.so", true);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libnothing.so"), std::string::npos);
    }
}

}  // namespace
