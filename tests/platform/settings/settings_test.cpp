#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "settings/UserDefaults.hpp"

namespace fs = std::filesystem;
using platform::settings::InMemoryDefaults;
using platform::settings::QSettingsDefaults;
using platform::settings::UserDefaults;

namespace {

fs::path makeTempDir() {
    std::string pattern = (fs::temp_directory_path() / "settings-test-XXXXXX").string();
    return fs::path(mkdtemp(pattern.data()));
}

struct Backend {
    const char* name;
    std::function<std::shared_ptr<UserDefaults>(const fs::path& dir)> make;
};

void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class UserDefaultsTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        dir_ = makeTempDir();
        defaults_ = GetParam().make(dir_);
    }
    void TearDown() override {
        defaults_.reset();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::shared_ptr<UserDefaults> defaults_;
};

TEST_P(UserDefaultsTest, MissingKeysReadAsEmptyValues) {
    EXPECT_FALSE(defaults_->exists("hotkeyPreset"));
    EXPECT_FALSE(defaults_->boolForKey("com.quorvale.debugLoggingEnabled"));
    EXPECT_EQ(defaults_->integerForKey("count"), 0);
    EXPECT_EQ(defaults_->stringForKey("hotkeyPreset"), std::nullopt);
    EXPECT_EQ(defaults_->dataForKey("com.quorvale.namedPrompts"), std::nullopt);
}

TEST_P(UserDefaultsTest, ValuesRoundTripUnderDottedKeysAndCanBeRemoved) {
    const std::vector<std::uint8_t> bytes{0x00, 0x7b, 0xff, 0x0a};
    defaults_->setBool("com.quorvale.debugLoggingEnabled", true);
    defaults_->setInteger("com.quorvale.count", -42);
    defaults_->setString("hotkeyPreset", "leftCmdOption");
    defaults_->setString("com.quorvale.whisperLanguage", "de – ü");
    defaults_->setData("com.quorvale.namedPrompts", bytes);

    EXPECT_TRUE(defaults_->boolForKey("com.quorvale.debugLoggingEnabled"));
    EXPECT_EQ(defaults_->integerForKey("com.quorvale.count"), -42);
    EXPECT_EQ(defaults_->stringForKey("hotkeyPreset"), "leftCmdOption");
    EXPECT_EQ(defaults_->stringForKey("com.quorvale.whisperLanguage"), "de – ü");
    EXPECT_EQ(defaults_->dataForKey("com.quorvale.namedPrompts"), bytes);

    defaults_->remove("hotkeyPreset");
    EXPECT_FALSE(defaults_->exists("hotkeyPreset"));
    EXPECT_TRUE(defaults_->exists("com.quorvale.count"));
    defaults_->setBool("com.quorvale.debugLoggingEnabled", false);
    EXPECT_FALSE(defaults_->boolForKey("com.quorvale.debugLoggingEnabled"));
}

INSTANTIATE_TEST_SUITE_P(
    Backends, UserDefaultsTest,
    ::testing::Values(Backend{"InMemory",
                              [](const fs::path&) { return std::make_shared<InMemoryDefaults>(); }},
                      Backend{"QSettings",
                              [](const fs::path& dir) {
                                  return std::make_shared<QSettingsDefaults>(dir / "prefs.ini");
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QSettingsDefaultsTest, ValuesPersistInTheFileForTheNextInstance) {
    const fs::path dir = makeTempDir();
    {
        QSettingsDefaults first(dir / "prefs.ini");
        first.setBool("hasCompletedOnboarding", true);
        first.setString("actionHotkeyPreset", "rightCmdOption");
        first.setData("blob", {1, 2, 3});
    }
    ASSERT_TRUE(fs::exists(dir / "prefs.ini"));
    QSettingsDefaults second(dir / "prefs.ini");
    EXPECT_TRUE(second.boolForKey("hasCompletedOnboarding"));
    EXPECT_EQ(second.stringForKey("actionHotkeyPreset"), "rightCmdOption");
    EXPECT_EQ(second.dataForKey("blob"), (std::vector<std::uint8_t>{1, 2, 3}));
    fs::remove_all(dir);
}

}  // namespace
