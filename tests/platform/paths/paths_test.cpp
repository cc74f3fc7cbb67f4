#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "paths/Paths.hpp"

namespace {

// Sets or unsets one environment variable for the scope of a test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Case {
    std::optional<std::string> xdg;
    std::string expected;
};

TEST(PathsTest, XdgFoldersFollowTheEnvironmentAndIgnoreRelativeValues) {
    ScopedEnv home("HOME", "/tmp/paths-home");
    const Case dataCases[] = {
        {"/tmp/paths-data", "/tmp/paths-data"},
        {std::nullopt, "/tmp/paths-home/.local/share"},
        {"", "/tmp/paths-home/.local/share"},
        {"relative/data", "/tmp/paths-home/.local/share"},
    };
    for (const auto& c : dataCases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(platform::paths::dataHome().value_or(""), c.expected)
            << c.xdg.value_or("<unset>");
    }
    const Case cacheCases[] = {
        {"/tmp/paths-cache", "/tmp/paths-cache"},
        {std::nullopt, "/tmp/paths-home/.cache"},
        {"cache", "/tmp/paths-home/.cache"},
    };
    for (const auto& c : cacheCases) {
        ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
        EXPECT_EQ(platform::paths::cacheHome().value_or(""), c.expected)
            << c.xdg.value_or("<unset>");
    }
}

TEST(PathsTest, HomeFallsBackToThePasswordEntryWhenHomeIsUnset) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    const auto found = platform::paths::homeDirectory();
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(platform::paths::dataHome(), *found / ".local" / "share");
}

}  // namespace
