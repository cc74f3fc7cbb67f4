// The prompt editor over a real store and view model: cards follow the store by prompt id,
// only the user's edits are written, and edits of the active prompt reach the Whisper
// processor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "ViewModelTestSupport.hpp"
#include "WidgetTestApplication.hpp"
#include "common/UserCharacters.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/settings/NamedPromptRow.hpp"
#include "ui/settings/NamedPromptsListView.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

// Counts the writes that reach the defaults.
class CountingDefaults final : public platform::settings::UserDefaults {
  public:
    int writes = 0;
    bool exists(std::string_view k) const override { return inner.exists(k); }
    bool boolForKey(std::string_view k) const override { return inner.boolForKey(k); }
    std::int64_t integerForKey(std::string_view k) const override { return inner.integerForKey(k); }
    std::optional<std::string> stringForKey(std::string_view k) const override {
        return inner.stringForKey(k);
    }
    std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view k) const override {
        return inner.dataForKey(k);
    }
    void setBool(std::string_view k, bool v) override { ++writes, inner.setBool(k, v); }
    void setInteger(std::string_view k, std::int64_t v) override {
        ++writes, inner.setInteger(k, v);
    }
    void setString(std::string_view k, std::string_view v) override {
        ++writes, inner.setString(k, v);
    }
    void setData(std::string_view k, const std::vector<std::uint8_t>& v) override {
        ++writes, inner.setData(k, v);
    }
    void remove(std::string_view k) override { ++writes, inner.remove(k); }

    platform::settings::InMemoryDefaults inner;
};

std::vector<std::string> names(const NamedPromptStore& store) {
    std::vector<std::string> out;
    for (const auto& p : store.prompts()) out.push_back(p.name);
    return out;
}

class NamedPromptsListViewTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { testing::ensureWidgetApplication(); }
    // Types at the end of a card's text, as the keyboard would.
    static void typeInto(NamedPromptRow* row, const QString& keys) {
        row->editor()->moveCursor(QTextCursor::End);
        QTest::keyClicks(row->editor(), keys);
    }

    ViewModelRig rig;
};

TEST_F(NamedPromptsListViewTest, DrawingCardsWritesNothing) {
    auto defaults = std::make_shared<CountingDefaults>();
    NamedPromptStore store(defaults);
    store.addPrompt("Git", "commit, push, branch");
    store.updatePrompt(store.prompts().front().id, "Default", "meeting notes");
    const auto stored = defaults->dataForKey(NamedPromptStore::kPromptsKey);
    int callbacks = 0;
    store.onActivePromptChanged = [&] { ++callbacks; };
    const int writesBefore = defaults->writes;

    NamedPromptsListView view(store);
    ASSERT_EQ(view.rows().size(), 2u);
    EXPECT_EQ(view.rows()[0]->name(), "Default");
    EXPECT_EQ(view.rows()[0]->text(), "meeting notes");
    EXPECT_EQ(view.rows()[1]->text(), "commit, push, branch");
    EXPECT_TRUE(view.rows()[0]->isActive());
    EXPECT_FALSE(view.rows()[1]->isActive());
    EXPECT_EQ(defaults->writes, writesBefore);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(defaults->dataForKey(NamedPromptStore::kPromptsKey), stored);
}

TEST_F(NamedPromptsListViewTest, AddRenameDeleteAndActivate) {
    auto vm = rig.make();
    auto& store = *rig.prompts;
    NamedPromptsListView view(store);
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_TRUE(view.rows()[0]->deleteButton()->isHidden());  // the last prompt stays

    view.addButton()->click();
    ASSERT_EQ(view.rows().size(), 2u);
    auto* added = view.rows()[1];
    EXPECT_EQ(added->name(), "New Prompt");
    EXPECT_EQ(added->text(), "");
    EXPECT_EQ(added->counter()->text(), "0 / 900");
    EXPECT_FALSE(added->isActive());
    EXPECT_TRUE(view.rows()[0]->isActive());
    for (auto* row : view.rows()) EXPECT_FALSE(row->deleteButton()->isHidden());
    EXPECT_EQ(names(store), (std::vector<std::string>{"Default", "New Prompt"}));

    // Renaming to nothing keeps an empty name; the field shows its placeholder.
    added->nameField()->clear();
    EXPECT_EQ(store.prompts()[1].name, "");
    EXPECT_EQ(added->nameField()->placeholderText(), "Name");

    // Activate the new card, then activate it again: saved and called back both times.
    int callbacks = 0;
    auto previous = store.onActivePromptChanged;
    store.onActivePromptChanged = [&] {
        ++callbacks;
        previous();
    };
    typeInto(added, "Kubernetes");
    added->marker()->click();
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(added->isActive());
    EXPECT_FALSE(view.rows()[0]->isActive());
    EXPECT_EQ(rig.defaults->stringForKey(NamedPromptStore::kActivePromptIDKey),
              store.prompts()[1].id.toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_EQ(rig.processor->get_initial_prompt(), "Kubernetes");
    rig.defaults->remove(NamedPromptStore::kActivePromptIDKey);
    added->marker()->click();
    EXPECT_EQ(callbacks, 2);
    EXPECT_TRUE(rig.defaults->stringForKey(NamedPromptStore::kActivePromptIDKey).has_value());

    // Deleting the active card: the marking moves to the first one and its text is used.
    view.rows()[0]->editor()->setPlainText("first text");
    QPointer<NamedPromptRow> gone(added);
    added->deleteButton()->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_TRUE(view.rows()[0]->isActive());
    EXPECT_TRUE(view.rows()[0]->deleteButton()->isHidden());
    EXPECT_EQ(rig.processor->get_initial_prompt(), "first text");
}

TEST_F(NamedPromptsListViewTest, TypingInTheActivePromptReachesTheProcessor) {
    auto vm = rig.make();
    auto& store = *rig.prompts;
    NamedPromptsListView view(store);
    auto* row = view.rows()[0];
    typeInto(row, "Git rebase");
    EXPECT_EQ(store.prompts()[0].text, "Git rebase");
    EXPECT_EQ(rig.processor->get_initial_prompt(), "Git rebase");
    const auto saved =
        NamedPromptStore::decodePrompts(*rig.defaults->dataForKey(NamedPromptStore::kPromptsKey));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at(0).text, "Git rebase");

    // A store change while typing keeps the card, its text and the caret.
    row->editor()->setFocus();
    QTextCursor cursor = row->editor()->textCursor();
    cursor.setPosition(3);
    row->editor()->setTextCursor(cursor);
    store.addPrompt("Other", "x");
    store.updatePrompt(store.prompts()[1].id, "Other", "y");
    ASSERT_EQ(view.rows()[0], row);
    EXPECT_EQ(row->editor()->textCursor().position(), 3);
    QTest::keyClicks(row->editor(), "!");
    EXPECT_EQ(row->text(), "Git! rebase");
    EXPECT_EQ(rig.processor->get_initial_prompt(), "Git! rebase");
}

// Every card's marker has the same tip, so a screen reader hears the prompt's name with it: as
// the name is typed, and after the marking moves to another card.
TEST_F(NamedPromptsListViewTest, EachMarkerIsNamedAfterItsPrompt) {
    auto vm = rig.make();
    NamedPromptsListView view(*rig.prompts);
    view.addButton()->click();
    ASSERT_EQ(view.rows().size(), 2u);
    auto* first = view.rows()[0];
    auto* added = view.rows()[1];
    const auto expectMarker = [](NamedPromptRow* row, const char* tip, const char* name) {
        EXPECT_EQ(row->marker()->toolTip().toStdString(), tip);
        EXPECT_EQ(row->marker()->accessibleName().toStdString(), name);
    };
    expectMarker(first, "Active prompt", "Active prompt: Default");
    expectMarker(added, "Set as active", "Set as active: New Prompt");

    added->nameField()->clear();
    expectMarker(added, "Set as active", "Set as active");  // no name to tell
    QTest::keyClicks(added->nameField(), "Mail");
    expectMarker(added, "Set as active", "Set as active: Mail");

    added->marker()->click();
    expectMarker(first, "Set as active", "Set as active: Default");
    expectMarker(added, "Active prompt", "Active prompt: Mail");
}

TEST_F(NamedPromptsListViewTest, CounterCountsUserPerceivedCharacters) {
    NamedPromptsListView view(*rig.prompts);
    auto* row = view.rows()[0];
    // Letters with combining marks, a family emoji sequence and flags: one character each.
    const QString units[] = {QStringLiteral("e\u0301"), QStringLiteral("a\u0308\u0323"),
                             QString::fromUtf8("👨‍👩‍👧‍👦"),
                             QString::fromUtf8("🇩🇪"), QStringLiteral("x")};
    QString text;
    for (int i = 0; i < 900; ++i) text += units[i % 5];
    ASSERT_EQ(userCharacterCount(text), 900u);
    row->editor()->setPlainText(text);
    EXPECT_EQ(row->counter()->text(), "900 / 900");
    // The captions' grey of the page the card lies on (the card's own palette carries its
    // translucent green once styled).
    const QColor secondary = ui::secondaryTextColor(row->parentWidget());
    EXPECT_EQ(row->counter()->palette().color(QPalette::WindowText), secondary);

    row->editor()->moveCursor(QTextCursor::End);
    row->editor()->insertPlainText(QString::fromUtf8("🇫🇷"));
    EXPECT_EQ(row->counter()->text(), "901 / 900");
    // Red (a shade that reads on the card: measured in the contrast test).
    const QColor over = row->counter()->palette().color(QPalette::WindowText);
    EXPECT_GT(over.red(), 2 * std::max(over.green(), over.blue())) << over.name().toStdString();
    // Nothing is cut: the store has all of it.
    EXPECT_EQ(rig.prompts->prompts()[0].text, (text + QString::fromUtf8("🇫🇷")).toStdString());
}

}  // namespace
}  // namespace parlowen
