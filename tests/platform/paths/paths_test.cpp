/*
 * Tests the user folder helpers. dataHome and cacheHome use XDG_DATA_HOME or XDG_CACHE_HOME only
 * when the value is an absolute path, and otherwise fall back to .local/share or .cache under the
 * home folder, which comes from HOME or, when that is unset, from the password entry.
 * createPrivateDirectories gives each folder it makes mode 0700 whatever the umask, and
 * restrictToOwner clears group and other bits and reports whether it changed anything. ScopedEnv
 * and ScopedUmask restore the process state when they go out of scope, so no case leaks into the
 * next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "FileModes.hpp"
#include "ScopedEnv.hpp"
#include "TempDir.hpp"
#include "paths/Paths.hpp"

namespace {

using testsupport::ScopedEnv;

// nullopt leaves the variable unset, while "" sets it empty; both fall back like a relative value.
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
        // Set or unset just for this case, and restored before the next one.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        // value_or("") makes a missing result a failed comparison rather than an exception.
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
    // The data folder is built on the same fallback home, so the password entry is used
    // throughout.
    EXPECT_EQ(platform::paths::dataHome(), *found / ".local" / "share");
}

namespace fs = std::filesystem;
using parlowen::testsupport::modeBits;
using parlowen::testsupport::ScopedUmask;

TEST(PathsTest, PrivateFoldersAreMadeOwnerOnlyUnderAnyUmask) {
    testsupport::TempDir dir;
    // Under 022 a plain creation would give 0755; 0700 on both levels, the intermediate "one"
    // included, shows the modes are set explicitly.
    const ScopedUmask umask(022);
    platform::paths::createPrivateDirectories(dir.path() / "one" / "two");
    EXPECT_EQ(modeBits(dir.path() / "one"), 0700u);
    EXPECT_EQ(modeBits(dir.path() / "one" / "two"), 0700u);
}

// Only group and other bits go; the owner's bits stay as they were, and a private entry or a
// missing one is left alone.
TEST(PathsTest, RestrictToOwnerTakesGroupAndOtherBitsOff) {
    testsupport::TempDir dir;
    const struct {
        const char* name;
        bool folder;
        unsigned before;
        unsigned after;
        bool changed;
    } cases[] = {
        {"shared-file", false, 0644, 0600, true},    {"open-file", false, 0666, 0600, true},
        {"read-only-file", false, 0444, 0400, true}, {"private-file", false, 0600, 0600, false},
        {"shared-folder", true, 0755, 0700, true},   {"group-folder", true, 0750, 0700, true},
        {"private-folder", true, 0700, 0700, false},
    };
    for (const auto& c : cases) {
        const fs::path entry = dir.path() / c.name;
        if (c.folder) {
            fs::create_directory(entry);
        } else {
            std::ofstream(entry) << "x";
        }
        // Set after creation, so the umask does not affect the starting mode.
        fs::permissions(entry, static_cast<fs::perms>(c.before));
        // True only when the mode changed: 0750 with group and other bits cleared is 0700, while
        // 0600 and 0700 stay as they are and give false.
        EXPECT_EQ(platform::paths::restrictToOwner(entry), c.changed) << c.name;
        EXPECT_EQ(modeBits(entry), c.after) << c.name;
    }
    // A missing entry gives false rather than an exception.
    EXPECT_FALSE(platform::paths::restrictToOwner(dir.path() / "missing"));

    // A link is followed: its target is what others could read.
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "x";
    fs::permissions(target, static_cast<fs::perms>(0644));
    fs::create_symlink(target, dir.path() / "link");
    // The link's target goes from 0644 to 0600.
    EXPECT_TRUE(platform::paths::restrictToOwner(dir.path() / "link"));
    EXPECT_EQ(modeBits(target), 0600u);
}

}  // namespace
