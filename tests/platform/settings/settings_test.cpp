#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FileModes.hpp"
#include "TempDir.hpp"
#include "settings/DatedCopy.hpp"
#include "settings/IniValueText.hpp"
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

using parlowen::testsupport::modeBits;
using parlowen::testsupport::ScopedUmask;

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets QSettings write the file on its own, as it does from the event loop after a change.
bool writtenByQSettings(const fs::path& file, const std::string& text) {
    for (int turn = 0; turn < 100; ++turn) {
        QCoreApplication::processEvents();
        if (fileText(file).find(text) != std::string::npos) return true;
    }
    return false;
}

// The settings hold the user's own texts (the named prompts). Under the usual umask 022 the
// file and its "quorvale" folder are private after every write, also the writes QSettings
// makes on its own, and a file and folder left open by an earlier version are tightened when
// the settings are opened.
TEST(QSettingsDefaultsTest, TheNativeFileAndItsFolderStayPrivate) {
    testsupport::TempDir dir;
    const ScopedUmask umask(022);
    int argc = 1;
    char name[] = "settings_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((dir.path() / "config").string()));
    const fs::path folder = dir.path() / "config" / "quorvale";
    const fs::path file = folder / "Parlowen.conf";
    {
        QSettingsDefaults defaults;
        EXPECT_EQ(defaults.fileName(), file);
        EXPECT_EQ(modeBits(folder), 0700u);
        defaults.setData("com.quorvale.namedPrompts", {'m', 'y'});
        ASSERT_TRUE(writtenByQSettings(file, "namedPrompts"));
        EXPECT_EQ(modeBits(folder), 0700u);
        EXPECT_EQ(modeBits(file), 0600u);
        defaults.setString("com.quorvale.whisperLanguage", "de");
        ASSERT_TRUE(writtenByQSettings(file, "whisperLanguage"));
        EXPECT_EQ(modeBits(file), 0600u);
        defaults.remove("com.quorvale.whisperLanguage");
        defaults.sync();
        EXPECT_EQ(modeBits(file), 0600u);
    }
    EXPECT_EQ(modeBits(file), 0600u);

    fs::permissions(folder, static_cast<fs::perms>(0755));
    fs::permissions(file, static_cast<fs::perms>(0644));
    QSettingsDefaults reopened;
    EXPECT_EQ(modeBits(folder), 0700u);
    EXPECT_EQ(modeBits(file), 0600u);
    reopened.setBool("hasCompletedOnboarding", true);
    ASSERT_TRUE(writtenByQSettings(file, "hasCompletedOnboarding"));
    EXPECT_EQ(modeBits(file), 0600u);
    EXPECT_EQ(reopened.dataForKey("com.quorvale.namedPrompts"),
              (std::vector<std::uint8_t>{'m', 'y'}));
}

// An INI file at a chosen path: the file is private, a missing folder is made private, and a
// folder that exists is the caller's and keeps its mode.
TEST(QSettingsDefaultsTest, AnIniFileIsPrivateAndAnExistingFolderIsLeftAlone) {
    testsupport::TempDir dir;
    const ScopedUmask umask(022);
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path file = dir.path() / "prefs.ini";
    {
        QSettingsDefaults defaults(file);
        defaults.setBool("hasCompletedOnboarding", true);
    }
    EXPECT_NE(fileText(file).find("hasCompletedOnboarding"), std::string::npos);
    EXPECT_EQ(modeBits(file), 0600u);
    EXPECT_EQ(modeBits(dir.path()), 0755u);
    fs::permissions(file, static_cast<fs::perms>(0644));
    QSettingsDefaults reopened(file);
    EXPECT_EQ(modeBits(file), 0600u);

    const fs::path nested = dir.path() / "new" / "prefs.ini";
    QSettingsDefaults inNewFolder(nested);
    inNewFolder.setInteger("count", 1);
    inNewFolder.sync();
    EXPECT_EQ(modeBits(dir.path() / "new"), 0700u);
    EXPECT_EQ(modeBits(nested), 0600u);
}

}  // namespace

// The text of a value as it stands in the file, for keeping what QSettings cannot read as text:
// found only in the general section, the last of a key written twice, continued lines joined.
TEST(IniValueTextTest, FindsTheValueAsWritten) {
    using platform::settings::iniValueText;
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"before any section", "k = a, b ; c\n", "a, b ; c"},
        {"under [General], any case, CRLF", "[other]\nk=x\r\n[general]\r\nk=@Rect(1 2 3 4)\r\n",
         "@Rect(1 2 3 4)"},
        {"only in another section", "[Other]\nk=x\n", std::nullopt},
        {"a longer key", "[General]\nk.unreadable=x\n", std::nullopt},
        {"a comment", "[General]\n;k=x\n", std::nullopt},
        {"written twice", "k=first\nk=second", "second"},
        {"continued", "k=one \\\ntwo\\\\\nother=x\n", "one \\\ntwo\\\\"},
        {"cut inside", "[General]\nk=\"@ByteArray([{\\\"id\\", "\"@ByteArray([{\\\"id\\"},
        {"empty value", "k=\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iniValueText(c.file, "k"), c.text);
    }
}

// A quote left open at the end of a value's lines takes the lines after it into the value, as
// QSettings reads the file.
TEST(IniValueTextTest, TellsAValueThatRunsOnPastItsLines) {
    using platform::settings::iniValueRunsOn;
    struct Case {
        const char* name;
        std::string file;
        bool runsOn;
    };
    const std::vector<Case> cases{
        {"closed quotes", "k=\"a, b\"\nnext=1\n", false},
        {"cut inside quotes", "k=\"@ByteArray([{\\\"id\nk.unreadable=\"x\"\n", true},
        {"cut inside quotes at the file's end", "k=\"@ByteArray([{\\\"id", false},
        {"only blank lines after it", "k=\"abc\r\n \r\n\r\n", false},
        {"an escaped quote left open", "k=\"a\\\"\nnext=1\n", true},
        {"a quote after a comment", "k=a ;\"\nnext=1\n", false},
        {"closed on a continued line", "k=\"a\\\nb\"\nnext=1\n", false},
        {"another key cut", "j=\"x\nk=1\n", false},
        {"no such key", "j=1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(iniValueRunsOn(c.file, "k"), c.runsOn);
    }
}

// A copy of the whole file goes beside it under a dated name of its own, private and whole; an
// entry of that name is never replaced.
TEST(QSettingsDefaultsTest, CopiesTheFileAsideUnderANewName) {
    ::testsupport::TempDir dir;
    const fs::path file = dir.path() / "prefs.conf";
    QSettingsDefaults defaults(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "[General]\nk=\"Gr\xC3\xBC\n";
    const std::string original = fileText(file);

    const auto copy = defaults.copyFileAside();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(copy->filename().string(),
                                 std::regex(R"(prefs-unreadable-\d{4}-\d\d-\d\d-\d{6}\.conf)")))
        << *copy;
    EXPECT_EQ(fileText(*copy), original);
    EXPECT_EQ(modeBits(*copy), 0600u);
    EXPECT_EQ(fileText(file), original);

    // Copies made within one second.
    const std::time_t now = std::time(nullptr);
    const fs::path first = platform::settings::copyBeside(file, "kept", now);
    std::ofstream(first, std::ios::binary | std::ios::trunc) << "mine";
    const fs::path second = platform::settings::copyBeside(file, "kept", now);
    const fs::path third = platform::settings::copyBeside(file, "kept", now);
    EXPECT_EQ(fileText(first), "mine");
    EXPECT_EQ(second, dir.path() / (first.stem().string() + "-2.conf"));
    EXPECT_EQ(third, dir.path() / (first.stem().string() + "-3.conf"));
    EXPECT_EQ(fileText(second), original);
    EXPECT_EQ(fileText(third), original);

    InMemoryDefaults inMemory;
    EXPECT_EQ(inMemory.copyFileAside(), std::nullopt);
}

// Whatever QSettings makes of a value, its text is there to keep: bytes as they are, a text as
// it reads, and a list or a value of an unknown type as the file holds it.
TEST(QSettingsDefaultsTest, EveryStoredValueHasItsText) {
    const fs::path dir = makeTempDir();
    {
        std::ofstream(dir / "prefs.ini")
            << "[General]\nbytes=\"@ByteArray(1, 2)\"\ntext=\"a, b\"\nlist=a, \"b\", c\n"
               "unknown=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5Nope\\0\\0)\n";
    }
    QSettingsDefaults defaults(dir / "prefs.ini");
    EXPECT_EQ(defaults.textForKey("bytes"), "1, 2");
    EXPECT_EQ(defaults.textForKey("text"), "a, b");
    EXPECT_EQ(defaults.textForKey("list"), "a, \"b\", c");
    EXPECT_EQ(defaults.textForKey("unknown"), "@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x5Nope\\0\\0)");
    EXPECT_EQ(defaults.textForKey("missing"), std::nullopt);
    fs::remove_all(dir);
}
