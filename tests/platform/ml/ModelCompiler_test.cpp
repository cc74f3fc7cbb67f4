/*
 * Checks that ModelCompiler::compile, with nothing installed, throws an MLError of kind
 * compilationFailed for a package folder that exists and of kind fileMissingOrCorrupt for a path
 * that does not. It then checks that install puts in a callable whose result compile returns
 * unchanged, and that install hands back the callable it replaced, which is empty at first.
 * Installing an empty callable, the last step, brings back the failing default.
 */
#include "ml/ModelCompiler.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "TempFolder.hpp"
#include "ml/MLError.hpp"

namespace platform::ml {
namespace {

TEST(ModelCompilerTest, DefaultFailsAndAnInstalledCompilerReplacesIt) {
    mltest::TempFolder folder;
    const auto package = folder.path() / "m.mlpackage";
    std::filesystem::create_directories(package);
    const auto kindOf = [&](const std::filesystem::path& p) {
        try {
            ModelCompiler::compile(p);
        } catch (const MLError& e) {
            return e.kind();
        }
        // Reached only when compile returned without throwing; invalidInput stands for that
        // outcome because no expectation here asks for it.
        return MLError::Kind::invalidInput;
    };
    EXPECT_EQ(kindOf(package), MLError::Kind::compilationFailed);
    EXPECT_EQ(kindOf(folder.path() / "missing.mlpackage"), MLError::Kind::fileMissingOrCorrupt);

    int calls = 0;
    const auto previous = ModelCompiler::install([&](const std::filesystem::path& p) {
        ++calls;
        return p.parent_path() / "compiled";
    });
    EXPECT_FALSE(previous);
    EXPECT_EQ(ModelCompiler::compile(package), folder.path() / "compiled");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ModelCompiler::install({}));
    EXPECT_EQ(kindOf(package), MLError::Kind::compilationFailed);
}

}  // namespace
}  // namespace platform::ml
