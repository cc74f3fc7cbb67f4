#include "MenuOverlayManager.hpp"

#include <gtest/gtest.h>

#include <QScreen>
#include <QSignalSpy>
#include <QWindow>

#include "ContrastSupport.hpp"
#include "LogRecorder.hpp"
#include "MenuExpandedView.hpp"
#include "hotkeys/GlobalHotkeyManager.hpp"
#include "input/FakeKeyEventTap.hpp"
#include "overlays/OverlayTestSupport.hpp"
#include "prompts/NamedPromptStore.hpp"

namespace parlowen {
namespace {

using testing::LogRecorder;
using testing::near;
using testing::screenshot;
using testing::waitUntil;

const QColor kBlack(0, 0, 0);
const QColor kHighlight(102, 102, 102);  // white at opacity 0.4 over black
const QColor kSelectedDot = MenuExpandedView::selectedColor;
const QColor kCheck = MenuExpandedView::activeColor;

// A store holding "Default", "Mail" and "German", with the given one active.
std::unique_ptr<NamedPromptStore> storeWith(std::vector<std::string> extra, int active) {
    auto store = std::make_unique<NamedPromptStore>(
        std::make_shared<platform::settings::InMemoryDefaults>());
    for (const std::string& name : extra) store->addPrompt(name, "");
    store->setActivePrompt(store->prompts().at(static_cast<std::size_t>(active)).id);
    return store;
}

struct Menu {
    LogRecorder logs;
    MenuOverlayManager manager{{logs.sink(), {}, {}}};

    MenuExpandedView* view() const {
        return qobject_cast<MenuExpandedView*>(manager.controller()->expandedContent());
    }
    void open(const NamedPromptStore& store) {
        manager.updateItems(store);
        ASSERT_TRUE(manager.show());
        ASSERT_TRUE(waitUntil([&] { return manager.isVisible(); }));
    }
    void close() {
        manager.hide();
        ASSERT_TRUE(waitUntil([&] { return !manager.isVisible(); }));
    }
    // In panel coordinates.
    QRect row(int i) const {
        const QRect r = view()->rowRect(i);
        return r.translated(view()->mapTo(manager.controller()->window(), QPoint(0, 0)));
    }
};

// Any pixel of the area close to a colour.
bool areaHas(const QImage& image, const QRect& area, const QColor& colour, int tolerance = 40) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixelColor(x, y), colour, tolerance)) return true;
        }
    }
    return false;
}

int brightest(const QImage& image, const QRect& area) {
    int best = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            best = std::max(best, image.pixelColor(x, y).lightness());
        }
    }
    return best;
}

TEST(MenuOverlayManagerTest, OpensWithTheActivePromptHighlightedAndChecked) {
    Menu menu;
    auto store = storeWith({"Mail", "German"}, 1);
    menu.manager.menuState()->setSelectedIndex(2);  // left over from an earlier opening
    menu.open(*store);
    MenuOverlayState* state = menu.manager.menuState();
    EXPECT_EQ(state->items(), (std::vector<std::string>{"Default", "Mail", "German"}));
    EXPECT_EQ(state->activeIndex(), 1);
    EXPECT_EQ(state->selectedIndex(), 1);
    EXPECT_TRUE(menu.logs.has(LogSinkLevel::debug, "Menu notch expanded"));

    state->moveDown();  // highlight "German", the checkmark stays on "Mail"
    QWidget* panel = menu.manager.controller()->window();
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle()->isExposed(); }));
    EXPECT_NEAR(panel->frameGeometry().center().x(), panel->screen()->geometry().center().x(), 1);
    EXPECT_EQ(panel->frameGeometry().top(), 0);
    const QImage shot = screenshot(panel, "prompt-menu");

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QRect row = menu.row(i);
        const bool selected = i == 2;
        const bool active = i == 1;
        // Row background: the light highlight only behind the selected row.
        EXPECT_TRUE(near(shot.pixelColor(row.left() + 3, row.center().y()),
                         selected ? kHighlight : kBlack, 6));
        // Dot at the start of the selected row.
        EXPECT_EQ(near(shot.pixelColor(row.left() + 13, row.center().y()), kSelectedDot, 30),
                  selected);
        // Checkmark at the end of the active row.
        const QRect check(row.right() - 20, row.top() + 2, 12, row.height() - 4);
        EXPECT_EQ(areaHas(shot, check, kCheck), active);
        // Name: white on the selected row, dimmed on the others.
        const QRect text(row.left() + 24, row.top() + 2, 40, row.height() - 4);
        if (selected) {
            EXPECT_GT(brightest(shot, text), 230);
        } else {
            EXPECT_GT(brightest(shot, text), 60);
            EXPECT_LT(brightest(shot, text), 150);
        }
    }
    menu.close();
    EXPECT_TRUE(menu.logs.has(LogSinkLevel::debug, "Menu notch hidden"));
}

// Names are shown whole, whatever their length, and the highlighted row stands out from the
// black panel (3:1, as a mark that tells the state must).
TEST(MenuOverlayManagerTest, NamesAreWholeAndTheHighlightIsVisible) {
    Menu menu;
    auto store = storeWith({"Meeting notes", "Übersetzung Deutsch → English", "Mail"}, 1);
    menu.open(*store);
    menu.manager.menuState()->moveDown();
    QWidget* panel = menu.manager.controller()->window();
    ASSERT_TRUE(waitUntil([&] { return panel->windowHandle()->isExposed(); }));
    const QImage shot = screenshot(panel, "prompt-menu-long-names");
    QFont bold = menu.view()->font();
    bold.setPixelSize(13);
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    const auto& items = menu.manager.menuState()->items();
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        const QString name = QString::fromStdString(items[static_cast<std::size_t>(i)]);
        SCOPED_TRACE(name.toStdString());
        EXPECT_GE(menu.view()->textRect(i).width(), metrics.horizontalAdvance(name));
    }
    const QRect selected = menu.row(2);
    const QColor highlight = shot.pixelColor(selected.left() + 3, selected.center().y());
    EXPECT_GE(testing::contrastRatio(highlight, kBlack), 3.0) << highlight.name().toStdString();
    // The highlighted name stays readable on it (4.5:1).
    const QColor text = testing::inkIn(shot, menu.row(2).adjusted(24, 2, -30, -2), highlight);
    EXPECT_GE(testing::contrastRatio(text, highlight), 4.5) << text.name().toStdString();
    menu.close();
}

// The highlighted row draws its name in the bold face it was sized for: whole, not cut to
// "New Prom…", for each row as it takes the highlight.
TEST(MenuOverlayManagerTest, HighlightedNameIsDrawnWhole) {
    Menu menu;
    auto store = storeWith({"New Prompt", "Mail", "Meeting notes", "Git"}, 0);
    menu.open(*store);
    MenuOverlayState* state = menu.manager.menuState();
    const auto& items = state->items();
    for (int i = 0; i < static_cast<int>(items.size()); ++i) {
        const QString name = QString::fromStdString(items[static_cast<std::size_t>(i)]);
        SCOPED_TRACE(name.toStdString());
        state->setSelectedIndex(i);
        EXPECT_EQ(menu.view()->shownName(i).toStdString(), name.toStdString());
        screenshot(menu.manager.controller()->window(), QString("prompt-menu-highlight-%1").arg(i));
    }
    menu.close();
}

TEST(MenuOverlayManagerTest, HighlightStopsAtTheEndsWithoutNotifying) {
    struct Case {
        std::vector<std::string> extra;
        int active;
        std::vector<char> moves;
        int selectedAfter;
        int notifications;
    };
    const std::vector<Case> cases{
        {{}, 0, {'u', 'd'}, 0, 0},             // one row: it keeps the highlight
        {{"Mail", "German"}, 0, {'u'}, 0, 0},  // Up on the first row
        {{"Mail", "German"}, 2, {'d'}, 2, 0},  // Down on the last row
        {{"Mail", "German"}, 0, {'d', 'd', 'd', 'u'}, 1, 3},
    };
    for (const Case& c : cases) {
        Menu menu;
        auto store = storeWith(c.extra, c.active);
        menu.open(*store);
        MenuOverlayState* state = menu.manager.menuState();
        QSignalSpy spy(state, &MenuOverlayState::selectedIndexChanged);
        for (char move : c.moves) move == 'u' ? state->moveUp() : state->moveDown();
        EXPECT_EQ(state->selectedIndex(), c.selectedAfter);
        EXPECT_EQ(spy.count(), c.notifications);
        if (c.extra.empty()) screenshot(menu.manager.controller()->window(), "prompt-menu-one");
        menu.close();
    }
}

TEST(MenuOverlayManagerTest, RowsFollowTheStoreAtTheNextOpening) {
    Menu menu;
    auto store = storeWith({"Mail"}, 0);
    menu.open(*store);
    store->addPrompt("German", "");
    store->setActivePrompt(QUuid::createUuid());  // ignored: no such prompt
    EXPECT_EQ(menu.manager.menuState()->items().size(), 2u);
    menu.close();

    // An active id that names no prompt puts the checkmark and highlight on the first row.
    auto defaults = std::make_shared<platform::settings::InMemoryDefaults>();
    defaults->setData(NamedPromptStore::kPromptsKey,
                      NamedPromptStore::encodePrompts(store->prompts()));
    defaults->setString(NamedPromptStore::kActivePromptIDKey, uuidString(QUuid::createUuid()));
    NamedPromptStore reloaded(defaults);
    menu.manager.menuState()->setSelectedIndex(2);
    menu.open(reloaded);
    EXPECT_EQ(menu.manager.menuState()->items(),
              (std::vector<std::string>{"Default", "Mail", "German"}));
    EXPECT_EQ(menu.manager.menuState()->activeIndex(), 0);
    EXPECT_EQ(menu.manager.menuState()->selectedIndex(), 0);
    menu.close();
}

TEST(MenuOverlayManagerTest, MenuThatCannotShowReleasesTheMenuKeysAtOnce) {
    struct Case {
        const char* name;
        MenuOverlayManager::ControllerFactory controller;
        MenuOverlayManager::ScreenSource screen;
        const char* logLine;
    };
    const std::vector<Case> cases{
        {"no panel",
         [](auto, auto, auto) { return std::unique_ptr<platform::notch::NotchController>(); },
         {},
         "Menu notch not initialized"},
        {"no screen",
         {},
         [] { return static_cast<QScreen*>(nullptr); },
         "Menu notch not shown: no screen"},
    };
    auto store = storeWith({"Mail"}, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tap = std::make_shared<platform::input::FakeKeyEventTap>();
        GlobalHotkeyManager hotkeys({tap, {}, {}});
        hotkeys.startListening();
        LogRecorder logs;
        MenuOverlayManager manager({logs.sink(), c.controller, c.screen});
        manager.setHotkeyManager(&hotkeys);
        QSignalSpy failed(&manager, &MenuOverlayManager::showFailed);

        // The menu combination while the flag is (still) set: the keys must not stay grabbed.
        hotkeys.setMenuOpen(true);
        manager.updateItems(*store);
        EXPECT_FALSE(manager.show());
        EXPECT_FALSE(hotkeys.isMenuOpen());
        ASSERT_FALSE(tap->grabRequests.empty());
        EXPECT_FALSE(tap->grabRequests.back());
        EXPECT_EQ(failed.count(), 1);
        EXPECT_TRUE(logs.has(LogSinkLevel::error, c.logLine));
        QCoreApplication::processEvents();
        EXPECT_FALSE(manager.isVisible());

        // A caller that marks the menu open right after asking for it, whatever show() said:
        // the keys are released on the next turn of the event loop.
        EXPECT_FALSE(manager.show());
        hotkeys.setMenuOpen(true);
        QCoreApplication::processEvents();
        EXPECT_FALSE(hotkeys.isMenuOpen());
        EXPECT_FALSE(tap->grabRequests.back());
        hotkeys.stopListening();
    }

    // A menu that does open leaves the flag to its caller.
    auto tap = std::make_shared<platform::input::FakeKeyEventTap>();
    GlobalHotkeyManager hotkeys({tap, {}, {}});
    Menu menu;
    menu.manager.setHotkeyManager(&hotkeys);
    menu.open(*store);
    hotkeys.setMenuOpen(true);
    EXPECT_TRUE(hotkeys.isMenuOpen());
    menu.close();
}

}  // namespace
}  // namespace parlowen
