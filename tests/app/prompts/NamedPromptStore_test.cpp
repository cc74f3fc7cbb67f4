/*
 * Tests the store of named prompts over a settings backend: loading a stored JSON list or falling
 * back to one "Default" prompt taken from the legacy key, the form the list is saved in, and the
 * order in which operations save, call onActivePromptChanged and emit promptsChanged and
 * activePromptIDChanged. In-memory defaults serve the table-driven load and operation cases.
 * RecordingDefaults logs each save of the list into the same vector the callback writes to, so
 * their order can be checked. The settings-file cases write a real INI file, damage the list's
 * line in it, and check across launches that the unreadable value is kept under numbered backup
 * keys, or the whole file is copied beside it.
 */
#include "prompts/NamedPromptStore.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "prompts/UnreadablePromptsFile.hpp"

namespace parlowen {

namespace {

using platform::settings::InMemoryDefaults;
using platform::settings::QSettingsDefaults;
using Store = NamedPromptStore;
namespace fs = std::filesystem;

// Two fixed upper-case ids, so cases can name the first and second prompt of listJson() and
// compare them with the saved form.
const char* const kIdA = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const char* const kIdB = "9B2C6E1A-0D4E-4C55-8A53-6C1F2B7D9E10";

// Text as the byte vector that setData and dataForKey use; no terminator is added.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Two prompts, Mail then German. The second object lists its keys out of order and carries an
// unknown "extra" field, so a case using this list loads only if decoding ignores key order and
// extra keys. Passing other ids lets a case break the second id or lower-case the first.
std::string listJson(const std::string& idA = kIdA, const std::string& idB = kIdB) {
    return R"([{"id":")" + idA + R"(","name":"Mail","text":"Dear team"},)" + R"({"text":"Sie",)" +
           R"("extra":1,"name":"German","id":")" + idB + R"("}])";
}

// Records, in order, the saves of the list (the store's callbacks join the same record).
class RecordingDefaults : public platform::settings::UserDefaults {
  public:
    // Null until the test points it at its vector after the store is built, so saves made by the
    // constructor are not recorded.
    std::vector<std::string>* events = nullptr;

    bool exists(std::string_view key) const override { return inner_.exists(key); }
    bool boolForKey(std::string_view key) const override { return inner_.boolForKey(key); }
    std::int64_t integerForKey(std::string_view key) const override {
        return inner_.integerForKey(key);
    }
    std::optional<std::string> stringForKey(std::string_view key) const override {
        return inner_.stringForKey(key);
    }
    std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) const override {
        return inner_.dataForKey(key);
    }
    void setBool(std::string_view key, bool value) override { inner_.setBool(key, value); }
    void setInteger(std::string_view key, std::int64_t value) override {
        inner_.setInteger(key, value);
    }
    void setString(std::string_view key, std::string_view value) override {
        inner_.setString(key, value);
    }
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override {
        // Only writes of the list's key count as a save; the active id goes through setString and
        // is never recorded.
        if (events && key == Store::kPromptsKey) events->push_back("save");
        inner_.setData(key, value);
    }
    void remove(std::string_view key) override { inner_.remove(key); }

  private:
    // Every call is passed on to this, so reads see what was written.
    InMemoryDefaults inner_;
};

// One stored state before the store is built, and what loading it must give; an empty optional
// means the key is not set at all.
struct LoadCase {
    const char* name;
    std::optional<std::string> list;
    std::optional<std::string> activeID;
    std::optional<std::string> legacy;
    // Expected: the names and texts loaded, and which prompt is active.
    std::vector<std::string> names;
    std::vector<std::string> texts;
    // unknown: the stored active id names no prompt in the list, and the store keeps it as it is.
    enum class Active { first, second, unknown } active;
    // The list was rebuilt, from nothing or from the legacy key, and written at once.
    bool migrated;
    // The raw bytes of the stored list were copied to the backup key.
    bool backedUp;
};

TEST(NamedPromptStoreTest, LoadsStoredListOrMigrates) {
    using A = LoadCase::Active;
    // A well-formed id that no list holds; its digits carry no letters, so case plays no part when
    // it is compared as a string.
    const std::string unknownID = "00000000-1111-2222-3333-444444444444";
    // Any list that does not give a prompt, the empty array included, ends as one "Default" whose
    // text is the legacy prompt or empty. Only a non-empty value that fails to decode (bad JSON,
    // not an array, a missing field, a malformed or braced id) is backed up. A lower-case active
    // id still matches, a malformed one falls back to the first prompt, and a well-formed unknown
    // one is kept.
    const std::vector<LoadCase> cases{
        {"nothing stored", {}, {}, {}, {"Default"}, {""}, A::first, true, false},
        {"legacy key",
         {},
         {},
         "Vocabulary: Kubernetes",
         {"Default"},
         {"Vocabulary: Kubernetes"},
         A::first,
         true,
         false},
        {"empty array", "[]", kIdA, "old", {"Default"}, {"old"}, A::first, true, false},
        {"bad JSON", "[{\"id\":", kIdA, "old", {"Default"}, {"old"}, A::first, true, true},
        {"not an array", R"({"id":"x"})", {}, {}, {"Default"}, {""}, A::first, true, true},
        {"missing text",
         R"([{"id":")" + std::string(kIdA) + R"(","name":"Mail"}])",
         {},
         {},
         {"Default"},
         {""},
         A::first,
         true,
         true},
        {"bad id",
         listJson(kIdA, "not-a-uuid"),
         {},
         "old",
         {"Default"},
         {"old"},
         A::first,
         true,
         true},
        {"id in braces",
         listJson(kIdA, std::string("{") + kIdB + "}"),
         {},
         {},
         {"Default"},
         {""},
         A::first,
         true,
         true},
        {"list, active second (lower case)",
         listJson(),
         QString(kIdB).toLower().toStdString(),
         "untouched",
         {"Mail", "German"},
         {"Dear team", "Sie"},
         A::second,
         false,
         false},
        {"list, no active id",
         listJson(),
         {},
         {},
         {"Mail", "German"},
         {"Dear team", "Sie"},
         A::first,
         false,
         false},
        {"list, malformed active id",
         listJson(),
         "B",
         {},
         {"Mail", "German"},
         {"Dear team", "Sie"},
         A::first,
         false,
         false},
        {"list, unknown active id",
         listJson(),
         unknownID,
         {},
         {"Mail", "German"},
         {"Dear team", "Sie"},
         A::unknown,
         false,
         false},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<InMemoryDefaults>();
        // Each key is set only when the case gives a value, so "not stored" stays apart from an
        // empty string.
        if (c.list) defaults->setData(Store::kPromptsKey, bytes(*c.list));
        if (c.activeID) defaults->setString(Store::kActivePromptIDKey, *c.activeID);
        if (c.legacy) defaults->setString(Store::kLegacyPromptKey, *c.legacy);

        // The constructor alone loads, migrates and backs up; nothing else runs before the checks.
        Store store(defaults);

        std::vector<std::string> names;
        std::vector<std::string> texts;
        for (const NamedPrompt& p : store.prompts()) {
            names.push_back(p.name);
            texts.push_back(p.text);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(texts, c.texts);
        switch (c.active) {
            case A::first:
                // The active id is, or has fallen back to, the first prompt's id.
                EXPECT_EQ(store.activePromptID(), store.prompts().front().id);
                break;
            case A::second:
                EXPECT_EQ(store.activePromptID(), store.prompts().at(1).id);
                break;
            case A::unknown:
                // The unknown id is kept, and activePrompt() gives nothing, since no prompt
                // carries it.
                EXPECT_EQ(uuidString(store.activePromptID()), unknownID);
                EXPECT_FALSE(store.activePrompt());
                break;
        }

        const auto stored = defaults->dataForKey(Store::kPromptsKey);
        if (c.migrated) {
            // The legacy key is consumed, and the new list is written at once, so the old
            // prompt is not lost if the process ends before anything else saves.
            EXPECT_FALSE(defaults->exists(Store::kLegacyPromptKey));
            EXPECT_TRUE(stored);
            if (stored) {
                // The bytes written decode to exactly the prompts the store holds.
                EXPECT_EQ(Store::decodePrompts(*stored), store.prompts());
            }
            EXPECT_EQ(defaults->stringForKey(Store::kActivePromptIDKey),
                      uuidString(store.activePromptID()));
        } else {
            // A readable list is not written back, and the legacy key stays untouched.
            EXPECT_EQ(stored, bytes(*c.list));
            EXPECT_EQ(defaults->stringForKey(Store::kLegacyPromptKey), c.legacy);
        }
        // An unreadable list is kept aside, byte for byte, rather than overwritten.
        if (c.backedUp) {
            // The backup holds the stored bytes exactly.
            EXPECT_EQ(defaults->dataForKey(Store::kUnreadablePromptsBackupKey), bytes(*c.list));
        } else {
            EXPECT_FALSE(defaults->exists(Store::kUnreadablePromptsBackupKey));
        }
    }
}

// Loading a list whose first id is lower case, then activating the second prompt, writes compact
// JSON with the keys as id, name, text, the "extra" field dropped and both ids upper case.
TEST(NamedPromptStoreTest, SavedFormIsCompactJsonWithUpperCaseIds) {
    auto defaults = std::make_shared<InMemoryDefaults>();
    defaults->setData(Store::kPromptsKey, bytes(listJson(QString(kIdA).toLower().toStdString())));
    Store store(defaults);
    // Activating saves the list as well as the active id, which is what makes the store write
    // here.
    store.setActivePrompt(store.prompts().at(1).id);
    const auto stored = defaults->dataForKey(Store::kPromptsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::string(stored->begin(), stored->end()),
              std::string(R"([{"id":")") + kIdA + R"(","name":"Mail","text":"Dear team"},)" +
                  R"({"id":")" + kIdB + R"(","name":"German","text":"Sie"}])");
    // The active id is written upper case too.
    EXPECT_EQ(defaults->stringForKey(Store::kActivePromptIDKey), kIdB);
    // What it writes, it reads back.
    Store reloaded(defaults);
    EXPECT_EQ(reloaded.prompts(), store.prompts());
    EXPECT_EQ(reloaded.activePromptID(), store.activePromptID());
}

// One operation on a loaded store, and the saves, callbacks, names, active prompt and signal
// counts it must leave.
struct OperationCase {
    const char* name;
    std::string list;  // stored before the store is made; the active prompt is the first
    std::function<void(Store&)> operation;
    std::vector<std::string> events;  // saves and callbacks, in order
    std::vector<std::string> namesAfter;
    int activeAfter;  // index of the active prompt afterwards
    // How often promptsChanged is emitted.
    int promptSignals;
    // How often activePromptIDChanged is emitted.
    int activeSignals;
};

TEST(NamedPromptStoreTest, OperationsSaveAndCallBack) {
    // Both ids are well formed, so the optional from uuidFromString is dereferenced directly.
    const QUuid a = *uuidFromString(kIdA);
    const QUuid b = *uuidFromString(kIdB);
    // A random id that neither list holds.
    const QUuid unknown = QUuid::createUuid();
    // A single prompt, whose deletion must be refused.
    const std::string one = R"([{"id":")" + std::string(kIdA) + R"(","name":"Mail","text":""}])";
    // Two prompts sharing one id, so deleting that id would leave no prompt.
    const std::string twins = R"([{"id":")" + std::string(kIdA) + R"(","name":"X","text":""},)" +
                              R"({"id":")" + kIdA + R"(","name":"Y","text":""}])";
    // Deleting the active prompt calls back before it saves and makes the remaining first prompt
    // active; updating the active prompt saves and then calls back even when nothing changes, and
    // every update emits promptsChanged twice. Deleting an unknown id still saves but emits
    // nothing; activating the active prompt again saves and calls back but emits no signal;
    // refused and unknown operations write nothing.
    const std::vector<OperationCase> cases{
        {"add appends, active unchanged",
         listJson(),
         [](Store& s) { s.addPrompt("New Prompt", ""); },
         {"save"},
         {"Mail", "German", "New Prompt"},
         0,
         1,
         0},
        {"delete another prompt",
         listJson(),
         [&](Store& s) { s.deletePrompt(b); },
         {"save"},
         {"Mail"},
         0,
         1,
         0},
        {"delete the active prompt: callback, then save",
         listJson(),
         [&](Store& s) { s.deletePrompt(a); },
         {"callback", "save"},
         {"German"},
         0,
         1,
         1},
        // The id lives in the list being replaced (the address sanitizer shows a stale read).
        {"delete the active prompt by the list's own id",
         listJson(),
         [](Store& s) { s.deletePrompt(s.prompts().front().id); },
         {"callback", "save"},
         {"German"},
         0,
         1,
         1},
        {"delete an unknown id still saves",
         listJson(),
         [&](Store& s) { s.deletePrompt(unknown); },
         {"save"},
         {"Mail", "German"},
         0,
         0,
         0},
        {"delete the last prompt is refused",
         one,
         [&](Store& s) { s.deletePrompt(a); },
         {},
         {"Mail"},
         0,
         0,
         0},
        {"delete that would remove every prompt is refused",
         twins,
         [&](Store& s) { s.deletePrompt(a); },
         {},
         {"X", "Y"},
         0,
         0,
         0},
        {"update the active prompt unchanged: save, then callback",
         listJson(),
         [&](Store& s) { s.updatePrompt(a, "Mail", "Dear team"); },
         {"save", "callback"},
         {"Mail", "German"},
         0,
         2,
         0},
        {"update another prompt",
         listJson(),
         [&](Store& s) { s.updatePrompt(b, "DE", "Sie"); },
         {"save"},
         {"Mail", "DE"},
         0,
         2,
         0},
        {"update an unknown id",
         listJson(),
         [&](Store& s) { s.updatePrompt(unknown, "x", "y"); },
         {},
         {"Mail", "German"},
         0,
         0,
         0},
        {"activate another prompt",
         listJson(),
         [&](Store& s) { s.setActivePrompt(b); },
         {"save", "callback"},
         {"Mail", "German"},
         1,
         0,
         1},
        {"activate the active prompt again",
         listJson(),
         [&](Store& s) { s.setActivePrompt(a); },
         {"save", "callback"},
         {"Mail", "German"},
         0,
         0,
         0},
        {"activate an unknown id",
         listJson(),
         [&](Store& s) { s.setActivePrompt(unknown); },
         {},
         {"Mail", "German"},
         0,
         0,
         0},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = std::make_shared<RecordingDefaults>();
        defaults->setData(Store::kPromptsKey, bytes(c.list));
        // The active prompt is the first one in every case.
        defaults->setString(Store::kActivePromptIDKey, kIdA);
        Store store(defaults);
        // Taken after construction, to show that an operation expected to do nothing wrote
        // nothing.
        const auto storedBefore = defaults->dataForKey(Store::kPromptsKey);

        std::vector<std::string> events;
        defaults->events = &events;
        // The callback writes into the same vector as the saves, so their order shows in it.
        store.onActivePromptChanged = [&] { events.push_back("callback"); };
        // Spies attached after construction count only signals from the operation.
        QSignalSpy prompts(&store, &Store::promptsChanged);
        QSignalSpy active(&store, &Store::activePromptIDChanged);

        c.operation(store);

        EXPECT_EQ(events, c.events);
        std::vector<std::string> names;
        for (const NamedPrompt& p : store.prompts()) names.push_back(p.name);
        EXPECT_EQ(names, c.namesAfter);
        // Index into the prompts afterwards: after deleting Mail, index 0 is German.
        EXPECT_EQ(store.activePromptID(), store.prompts().at(c.activeAfter).id);
        EXPECT_EQ(prompts.count(), c.promptSignals);
        EXPECT_EQ(active.count(), c.activeSignals);
        // No event means the list's bytes are still the ones read after construction.
        if (c.events.empty()) {
            EXPECT_EQ(defaults->dataForKey(Store::kPromptsKey), storedBefore);
        } else {
            const auto stored = defaults->dataForKey(Store::kPromptsKey);
            ASSERT_TRUE(stored);
            // Otherwise both the saved list and the saved active id match the store.
            EXPECT_EQ(Store::decodePrompts(*stored), store.prompts());
            EXPECT_EQ(defaults->stringForKey(Store::kActivePromptIDKey),
                      uuidString(store.activePromptID()));
        }
    }
}

std::string fileText(const fs::path& file) {
    // Read in binary, so the bytes come back as written; an unopenable file gives an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& file, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// `text` with its first `from` replaced by `to`; unchanged when `from` is not in it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first occurrence changes, as where one wrapper or one closing bracket is removed.
    if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The settings file as the application leaves it with the list of listJson() stored.
std::string fileWithList(const fs::path& file) {
    {
        // The defaults end with this scope, so the file is read only after they are gone.
        QSettingsDefaults defaults(file);
        defaults.setData(Store::kPromptsKey, bytes(listJson()));
        defaults.setString(Store::kActivePromptIDKey, kIdA);
    }
    return fileText(file);
}

// Start of the INI line that holds the list: the key and its '='.
const std::string kListLine = "com.quorvale.namedPrompts=";

// The file with the list's value replaced by `value`, as written.
std::string withListValue(std::string file, const std::string& value) {
    // The line must be in the file; its value runs to the next newline or, with none, to the end
    // of the file, since npos is larger than any size.
    const auto start = file.find(kListLine) + kListLine.size();
    const auto end = std::min(file.find('\n', start), file.size());
    return file.replace(start, end - start, value);
}

// damage turns a well-formed settings file into a damaged one; kept is the text expected under
// backup key 1.
struct DamageCase {
    const char* name;
    std::function<std::string(const std::string& file)> damage;
    std::string kept;  // the copy kept of the damaged value
};

std::vector<DamageCase> damageCases() {
    const std::string list = listJson();
    // A value in the file's @Variant form, whose type is one this reading does not know.
    const std::string unknownType =
        R"(@Variant(\0\0\0\x7f\0\0\0\fPromptList2\0\0\0\x1\0\0\0\x4Mail))";
    return {
        {"bytes that are no list",
         [](const std::string& file) { return replaced(file, "@ByteArray([", "@ByteArray([["); },
         "[" + list},
        {"the bytes' wrapper lost",
         [](const std::string& file) {
             // The wrapper and its closing ')' both go, leaving the JSON as bare text.
             return replaced(replaced(file, "@ByteArray(", ""), "}])", "}]");
         },
         list},
        {"the wrapper and the quotes lost",
         [list](const std::string& file) { return withListValue(file, list); }, list},
        {"the file cut inside the list",
         [](const std::string& file) { return file.substr(0, file.find("Dear te") + 7); },
         "@ByteArray(" + list.substr(0, list.find("Dear te") + 7)},
        {"a value of a type unknown here",
         [unknownType](const std::string& file) { return withListValue(file, unknownType); },
         unknownType},
        {"a rectangle",
         [](const std::string& file) { return withListValue(file, "@Rect(1 2 3 4)"); },
         "@Rect(1 2 3 4)"},
    };
}

// The bytes kept under `key`, as text; none when nothing, or no bytes, are kept there.
std::optional<std::string> keptText(const QSettingsDefaults& defaults, const std::string& key) {
    // None when the key is absent or holds no bytes.
    const auto kept = defaults.dataForKey(key);
    if (!kept) return std::nullopt;
    return std::string(kept->begin(), kept->end());
}

// A list the settings file holds in a form that does not read as one is kept, as its text, and
// stays in the file beside the fresh list that replaces it.
TEST(NamedPromptStoreTest, AStoredValueThatIsNoListIsKeptInTheFileWhateverItsForm) {
    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        ::testsupport::TempDir dir;
        const fs::path file = dir.path() / "settings.ini";
        // A well-formed file is written, damaged as text, and written back before any store sees
        // it.
        writeFile(file, c.damage(fileWithList(file)));
        {
            // The store lives in its own scope, so its writes are in the file before it is
            // reopened.
            auto defaults = std::make_shared<QSettingsDefaults>(file);
            Store store(defaults);
            // The damaged list gives way to the one "Default" prompt.
            EXPECT_EQ(store.prompts().size(), 1u);
            EXPECT_EQ(store.prompts().front().name, "Default");
        }
        // What the next launch finds.
        QSettingsDefaults reopened(file);
        // Exactly one copy, under backup key 1, and none under key 2.
        EXPECT_EQ(keptText(reopened, Store::unreadablePromptsBackupKey(1)), c.kept)
            << fileText(file);
        EXPECT_FALSE(reopened.exists(Store::unreadablePromptsBackupKey(2)));
        const auto list = reopened.dataForKey(Store::kPromptsKey);
        const auto prompts = list ? Store::decodePrompts(*list) : std::nullopt;
        // The fresh list stored in the file holds only "Default".
        EXPECT_TRUE(prompts && prompts->size() == 1 && prompts->front().name == "Default");
    }
}

// Two launches, each over a damaged list: the second copy goes beside the first, and a launch
// over a readable list keeps both as they are.
TEST(NamedPromptStoreTest, TwoDamagedLaunchesInARowKeepBothLists) {
    const std::vector<DamageCase> cases = damageCases();
    // Picked by position in damageCases(); reordering those cases changes what this test checks.
    const DamageCase& cut = cases.at(3);
    const DamageCase& unknownType = cases.at(4);
    ::testsupport::TempDir dir;
    const fs::path file = dir.path() / "settings.ini";
    writeFile(file, cut.damage(fileWithList(file)));
    {
        auto defaults = std::make_shared<QSettingsDefaults>(file);
        Store store(defaults);
        // Adding saves, so the file now holds a readable list for the second damage to break.
        store.addPrompt("Notes", "Second list");
    }
    // The second damage is made to the file the first launch left.
    writeFile(file, unknownType.damage(fileText(file)));
    // The same checks run twice: the second launch keeps its copy under key 2, and the launch
    // after it, over the readable list the second one left, adds no third copy and changes
    // neither.
    for (const char* launch : {"the second damaged launch", "a launch after it"}) {
        SCOPED_TRACE(launch);
        {
            auto defaults = std::make_shared<QSettingsDefaults>(file);
            Store store(defaults);
            EXPECT_EQ(store.prompts().front().name, "Default");
        }
        QSettingsDefaults reopened(file);
        EXPECT_EQ(keptText(reopened, Store::unreadablePromptsBackupKey(1)), cut.kept)
            << fileText(file);
        EXPECT_EQ(keptText(reopened, Store::unreadablePromptsBackupKey(2)), unknownType.kept);
        EXPECT_FALSE(reopened.exists(Store::unreadablePromptsBackupKey(3)));
    }
}

// A launch as the application makes it: the file looked at before anything writes to it, the
// store made, a change saved. What it logged.
std::vector<std::string> launch(const fs::path& file) {
    std::vector<std::string> logged;
    // The log is collected as "category: message" for comparison.
    auto defaults = std::make_shared<QSettingsDefaults>(file);
    // Runs before the store is made, while the file is still as the damaged launch found it.
    keepSettingsFileOfUnreadablePrompts(
        *defaults, [&](LogSinkLevel, const std::string& category, const std::string& message) {
            logged.push_back(category + ": " + message);
        });
    Store store(defaults);
    // Adding a prompt forces a write of the file.
    store.addPrompt("Notes", "");
    return logged;
}

// The other files in the settings file's folder, by name.
std::vector<fs::path> filesBeside(const fs::path& file) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        if (entry.path() != file) files.push_back(entry.path());
    }
    // Sorted, so two listings of the same files compare equal whatever order the directory gives.
    std::sort(files.begin(), files.end());
    return files;
}

// A damaged settings file whose list cannot be kept inside it as it stood.
struct WholeFileCase {
    const char* name;
    std::function<std::string(const fs::path& file)> damagedFile;
    std::string held;      // bytes of the damaged file that must survive
    std::string standing;  // the only bytes a copy inside the file may hold
};

// Where a list that does not read cannot be kept inside the file as it stood, the whole file is
// kept beside it, byte for byte, before the launch writes anything; the next launch, over a list
// that reads, copies nothing.
TEST(NamedPromptStoreTest, AListTheFileCannotKeepAsItStoodIsKeptInACopyOfTheWholeFile) {
    // An earlier copy under backup key 1, with ids of its own, so it can be told from the current
    // list.
    const std::string earlierId = "5A1D2C3B-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string earlier = listJson(earlierId, "6B2E3D4C-5F6A-4B7C-9D8E-0F1A2B3C4D5E");
    const std::string umlauts = "Gr\u00FC\u00DFe";  // UTF-8: c3 bc c3 9f
    const std::string list =
        R"([{"id":")" + std::string(kIdA) + R"(","name":")" + umlauts + R"(","text":"Sie"}])";
    const std::vector<WholeFileCase> cases{
        // The open quote takes the next line, an earlier copy, into the value: that key looks
        // absent, and the rewrite drops its line.
        {"a list cut inside its line, an earlier copy after it",
         [&](const fs::path& file) {
             {
                 QSettingsDefaults defaults(file);
                 defaults.setData(Store::kPromptsKey, bytes(listJson()));
                 defaults.setString(Store::kActivePromptIDKey, kIdA);
                 // The earlier copy goes in before the list's line is damaged.
                 defaults.setData(Store::unreadablePromptsBackupKey(1), bytes(earlier));
             }
             const std::string text = fileText(file);
             const auto start = text.find(kListLine);
             const auto end = text.find('\n', start);
             // Keeps the first half of the list's line and everything from its newline on: for a
             // line of 200 characters the first 100 stay, and the closing quote is lost.
             return text.substr(0, start + (end - start) / 2) + text.substr(end);
         },
         earlierId, earlier},
        // Its bytes, written as escapes, read as characters each: as text, "ü" would become
        // "Ã¼".
        {"a list beyond ASCII that lost its bytes' wrapper",
         [&](const fs::path& file) {
             {
                 QSettingsDefaults defaults(file);
                 defaults.setData(Store::kPromptsKey, bytes(list));
             }
             // The same damage as "the bytes' wrapper lost", now with bytes above ASCII, which the
             // file holds as escapes.
             return replaced(replaced(fileText(file), "@ByteArray(", ""), "}])", "}]");
         },
         "Gr\\xc3\\xbc\\xc3\\x9f", list},
        {"a list beyond ASCII stored as text",
         [&](const fs::path& file) {
             {
                 QSettingsDefaults defaults(file);
                 // Stored as text through setString, not as a byte array.
                 defaults.setString(Store::kPromptsKey, list);
             }
             return fileText(file);
         },
         umlauts, list},
    };
    for (const WholeFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ::testsupport::TempDir dir;
        const fs::path file = dir.path() / "settings.ini";
        const std::string damaged = c.damagedFile(file);
        writeFile(file, damaged);
        // The damaged file must still hold the bytes the case is about, or the case tests nothing.
        ASSERT_NE(damaged.find(c.held), std::string::npos) << damaged;

        // This launch copies the damaged file and writes a list with "Notes" added.
        const std::vector<std::string> logged = launch(file);

        // A copy inside the file holds what stood there, or there is none.
        {
            QSettingsDefaults reopened(file);
            // Copies under keys 1 and 2 may only hold the earlier list, or be absent.
            for (int number : {1, 2}) {
                const auto kept = keptText(reopened, Store::unreadablePromptsBackupKey(number));
                EXPECT_TRUE(!kept || *kept == c.standing)
                    << "copy " << number << ": " << ::testing::PrintToString(kept);
            }
            const auto stored = reopened.dataForKey(Store::kPromptsKey);
            const auto prompts = stored ? Store::decodePrompts(*stored) : std::nullopt;
            // The new list holds "Default" and the added "Notes".
            EXPECT_TRUE(prompts && prompts->size() == 2) << fileText(file);
        }

        const std::vector<fs::path> copies = filesBeside(file);
        // Exactly one other file in the folder, holding the damaged bytes, so it was copied before
        // the launch wrote anything.
        EXPECT_EQ(copies.size(), 1u);
        if (copies.size() != 1) continue;
        EXPECT_EQ(fileText(copies[0]), damaged);
        // The copy's name is "settings-unreadable-" followed by four, two and two digits, then
        // six, and ".ini".
        EXPECT_TRUE(
            std::regex_match(copies[0].filename().string(),
                             std::regex(R"(settings-unreadable-\d{4}-\d\d-\d\d-\d{6}\.ini)")))
            << copies[0];
        // One log line, naming the copy's full path.
        EXPECT_EQ(logged, std::vector<std::string>{
                              "Settings: Named prompts could not be read; the settings file was "
                              "copied to " +
                              copies[0].string()});

        // Over the readable list the first launch left, the next launch logs nothing and makes no
        // further copy.
        EXPECT_EQ(launch(file), std::vector<std::string>{});
        EXPECT_EQ(filesBeside(file), copies);
    }
}

}  // namespace
}  // namespace parlowen
