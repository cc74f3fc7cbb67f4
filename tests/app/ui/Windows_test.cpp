// Screenshots of the main window's sidebar, the Transcribe page in each of its states and the
// tray menu, on a real X server. Each is saved as a PNG and checked for its texts and for
// colours at known places.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTreeWidget>

#include "ContrastSupport.hpp"
#include "ScreenshotSupport.hpp"
#include "TempDir.hpp"
#include "ViewModelTestSupport.hpp"
#include "input/KeyEvent.hpp"
#include "ui/ContentView.hpp"
#include "ui/FocusRing.hpp"
#include "ui/MenuBarView.hpp"
#include "ui/TabOrder.hpp"
#include "ui/ViewStyle.hpp"
#include "ui/pages/TranscriptionView.hpp"
#include "ui/settings/UpdaterKey.hpp"
#include "update/Updater.hpp"

namespace parlowen {
namespace {

using testing::ViewModelRig;

using testing::saveShot;

// The colour in the middle of `child`, as it appears in `shot` of `root`.
QColor colourAt(const QImage& shot, QWidget* root, QWidget* child, QPoint offset = {}) {
    // Maps the child's centre, moved by `offset` in logical pixels, into root coordinates, then
    // scales by the shot's device pixel ratio because the image holds physical pixels. For
    // example, a centre of (100,40) at ratio 2 reads pixel (200,80).
    const QPoint centre = child->mapTo(root, child->rect().center() + offset);
    const qreal ratio = shot.devicePixelRatio();
    return shot.pixelColor(int(centre.x() * ratio), int(centre.y() * ratio));
}

// Strong red with weak green and blue: (200,60,60) passes, while (200,130,60) fails on green and
// (170,60,60) fails on red.
bool reddish(const QColor& c) { return c.red() > 180 && c.green() < 120 && c.blue() < 120; }

// Finds a descendant of type T by object name. A miss is recorded as a non-fatal failure that
// carries the name, and the null result is still handed back.
template <typename T>
T* child(QWidget* root, const char* name) {
    auto* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// A missing widget counts as not shown. isVisibleTo(root) judges visibility relative to root, so
// the answer does not depend on whether root itself is on screen.
bool shown(QWidget* root, const char* name) {
    auto* widget = root->findChild<QWidget*>(name);
    return widget && widget->isVisibleTo(root);
}

// Each test gets a fresh ViewModelRig and view model, so state such as a transcription or an error
// never carries over from one test to another.
class WindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The model is marked loaded before the view model is made, so pages start in the ready
        // state with "Start Recording" enabled.
        rig.models->setLoaded(true, "ggml-base.bin");
        vm = rig.make();
        // Without listening, the rig tap's modifier presses in dictate() and the hotkey steps
        // would never start a recording.
        rig.hotkeys->startListening();
        ViewModelRig::settle();
    }
    // Waits at most 10 seconds and returns false on timeout, so callers wrap the result in ASSERT
    // or EXPECT.
    static bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, 10000);
    }
    // The resize comes before show(), so the first exposure is already at the test size. Waiting
    // for exposure and settling means later grabs see painted content.
    void show(QWidget* widget, QSize size = {760, 560}) {
        widget->resize(size);
        widget->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(widget));
        ViewModelRig::settle();
    }

    // A dictation by the hotkey that ends with `text` as its result.
    void dictate(const std::string& text) {
        // The result must be set before the keys go down, because the pipeline hands it back when
        // the hotkey recording ends.
        rig.pipeline->result = text;
        // Holding both modifiers starts a hotkey recording. The wait that follows makes sure
        // recording has begun before the keys are released, so the release ends a recording
        // instead of coming before one.
        rig.tap->modifier(platform::input::keycode::leftCommand, true);
        rig.tap->modifier(platform::input::keycode::leftOption, true);
        ASSERT_TRUE(waitFor([&] { return vm->isRecording(); }));
        rig.tap->modifier(platform::input::keycode::leftOption, false);
        rig.tap->modifier(platform::input::keycode::leftCommand, false);
        // Waits for the text and for both busy flags to clear, so the caller starts from a
        // finished, idle dictation.
        ASSERT_TRUE(waitFor([&] {
            return vm->transcription() == text && !vm->isRecording() && !vm->isTranscribing();
        }));
    }

    // Holds the fakes (tap, recorder, pipeline, history, models, prompts) that tests drive
    // directly to put the view model into a given state.
    ViewModelRig rig;
    std::unique_ptr<TranscriptionViewModel> vm;
};

// Compares texts, selection and widths on the real widgets, and reads colours from the saved shot.
TEST_F(WindowsTest, SidebarListsSectionsAndPagesWithTranscribeSelected) {
    ContentView view(*vm, *rig.activeModels);
    show(&view);
    const QImage shot = saveShot(&view, "sidebar");

    // Collects each heading followed by its child rows, in tree order, so the expected list
    // interleaves the two headings with their pages.
    QStringList texts;
    auto* tree = view.sidebar();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        texts << tree->topLevelItem(i)->text(0);
        for (int j = 0; j < tree->topLevelItem(i)->childCount(); ++j)
            texts << tree->topLevelItem(i)->child(j)->text(0);
    }
    EXPECT_EQ(texts, (QStringList{"Dictation", "Transcribe", "History", "Debug Log", "Settings",
                                  "Models", "General"}));
    // A fresh ContentView opens on Transcribe, both as the selected item and as the page in the
    // stack.
    EXPECT_EQ(view.selectedItem(), NavigationItem::transcribe);
    EXPECT_NE(qobject_cast<TranscriptionView*>(view.currentPage()), nullptr);
    // The sidebar width must stay between 180 and 250 pixels.
    EXPECT_GE(tree->width(), 180);
    EXPECT_LE(tree->width(), 250);

    // The selected row is painted in the highlight colour, its icon stands out from it (3:1).
    const QRect row = tree->visualItemRect(tree->topLevelItem(0)->child(0));
    // Samples near the right end of the selected Transcribe row, at its vertical centre, away from
    // the icon and text. The point is mapped from viewport to view coordinates because the shot is
    // of the whole view.
    const QPoint inRow = tree->viewport()->mapTo(&view, QPoint(row.right() - 4, row.center().y()));
    const QColor highlight = tree->palette().color(QPalette::Active, QPalette::Highlight);
    EXPECT_EQ(shot.pixelColor(inRow), highlight);
    // The icon box starts at the row's left edge and spans the icon width plus 16 pixels of slack,
    // at the full row height.
    const QRect iconArea(tree->viewport()->mapTo(&view, row.topLeft()),
                         QSize(tree->iconSize().width() + 16, row.height()));
    // The ink found against the highlight inside the icon box must reach 3:1 contrast with it.
    const QColor iconInk = testing::inkIn(shot, iconArea, highlight);
    EXPECT_GE(testing::contrastRatio(iconInk, highlight), 3.0) << iconInk.name().toStdString();

    // Every icon is there (theme or bundled).
    for (int j = 0; j < 3; ++j) EXPECT_FALSE(tree->topLevelItem(0)->child(j)->icon(0).isNull());

    // The sidebar keeps one width on every page, so the content never jumps.
    const int sidebarWidth = tree->width();
    // Records the page's left edge in view coordinates, which each later page must share so the
    // content does not shift sideways.
    const int detailLeft = view.currentPage()->mapTo(&view, QPoint()).x();
    // The list ends back on Transcribe, so the last comparison is made against the page the loop
    // started from.
    for (auto item : {NavigationItem::history, NavigationItem::debugLog, NavigationItem::models,
                      NavigationItem::general, NavigationItem::transcribe}) {
        // Names the item in any failure inside the loop.
        SCOPED_TRACE(toRawValue(item));
        view.setSelectedItem(item);
        ViewModelRig::settle();
        EXPECT_EQ(tree->width(), sidebarWidth);
        EXPECT_EQ(view.currentPage()->mapTo(&view, QPoint()).x(), detailLeft);
    }

    // Every page is checked by object name and by its "title" label.
    view.setSelectedItem(NavigationItem::models);
    EXPECT_EQ(view.currentPage()->objectName(), "Models");
    EXPECT_EQ(child<QLabel>(view.currentPage(), "title")->text(), "Models");
    saveShot(&view, "content-models");
    // Clearing the selection shows a placeholder page, not an empty stack.
    view.setSelectedItem(std::nullopt);
    EXPECT_EQ(child<QLabel>(&view, "noSelection")->text(), "Select an item");
    EXPECT_EQ(view.currentPage()->objectName(), "noSelection");
}

// Section headings are not pages: no click in the sidebar leaves the content without a page,
// and a click on a heading leaves the sidebar as it was, the page's row current and nothing
// framed on the heading.
TEST_F(WindowsTest, NoSidebarClickEmptiesTheContent) {
    // The click cases below all assume History is selected, and the comparison shots depend on how
    // focus is painted.
    ContentView view(*vm, *rig.activeModels);
    show(&view);
    // The window is activated and the test waits for it, so the selection and focus are painted in
    // their active colours in both shots.
    view.activateWindow();
    ASSERT_TRUE(waitFor([&] { return view.isActiveWindow(); }));
    auto* tree = view.sidebar();
    // Crops the sidebar out of a saved shot of the view, so looks before and after a click can be
    // compared pixel for pixel.
    const auto sidebarShot = [&](const QString& name) {
        const QImage shot = saveShot(&view, name);
        return shot.copy(QRect(tree->mapTo(&view, QPoint()), tree->size() * shot.devicePixelRatio()));
    };
    const auto rowCentre = [&](QTreeWidgetItem* item) {
        return tree->visualItemRect(item).center();
    };
    // The last heading's last child is the last row the sidebar shows, and the "below-the-rows"
    // click lands 40 pixels under it.
    QTreeWidgetItem* last = tree->topLevelItem(tree->topLevelItemCount() - 1);
    last = last->child(last->childCount() - 1);
    // Each point is computed at click time from the current row geometry, not once up front.
    const struct {
        const char* name;
        std::function<QPoint()> at;
        Qt::KeyboardModifiers modifiers;
    } clicks[] = {
        {"dictation-heading", [&] { return rowCentre(tree->topLevelItem(0)); }, {}},
        {"settings-heading", [&] { return rowCentre(tree->topLevelItem(1)); }, {}},
        {"below-the-rows",
         [&] { return tree->visualItemRect(last).bottomLeft() + QPoint(20, 40); },
         {}},
        {"selected-row-with-ctrl", [&] { return rowCentre(tree->topLevelItem(0)->child(1)); },
         Qt::ControlModifier},
    };
    // The History row, which every click case must leave current and selected.
    QTreeWidgetItem* historyRow = tree->topLevelItem(0)->child(1);
    for (const auto& click : clicks) {
        SCOPED_TRACE(click.name);
        // Each case resets to History with the sidebar focused by mouse, so the "before" shot
        // shows the same starting state every time.
        view.setSelectedItem(NavigationItem::history);
        tree->setFocus(Qt::MouseFocusReason);
        ViewModelRig::settle();
        const QImage before = sidebarShot(QString("sidebar-before-") + click.name);
        // The Ctrl case clicks the already-selected History row. In a single-selection tree,
        // Ctrl+click can deselect the row, and that must not happen here.
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, click.modifiers, click.at());
        ViewModelRig::settle();
        const QImage after = sidebarShot(QString("sidebar-click-") + click.name);
        EXPECT_EQ(view.currentPage()->objectName().toStdString(), "History");
        EXPECT_TRUE(view.selectedItem() == NavigationItem::history);
        EXPECT_TRUE(historyRow->isSelected());
        EXPECT_EQ(tree->currentItem(), historyRow) << tree->currentItem()->text(0).toStdString();
        // Exact image equality: a single changed pixel in the sidebar fails the case.
        EXPECT_TRUE(after == before) << "the sidebar changed its look";
    }
    // The arrow keys step over the headings, and stop at the first page.
    const struct {
        NavigationItem from;
        Qt::Key key;
        NavigationItem to;
    } keys[] = {{NavigationItem::debugLog, Qt::Key_Down, NavigationItem::models},
                {NavigationItem::models, Qt::Key_Up, NavigationItem::debugLog},
                {NavigationItem::transcribe, Qt::Key_Up, NavigationItem::transcribe},
                {NavigationItem::transcribe, Qt::Key_Home, NavigationItem::transcribe}};
    for (const auto& [from, key, to] : keys) {
        SCOPED_TRACE(toRawValue(from) + " " + QKeySequence(key).toString().toStdString());
        view.setSelectedItem(from);
        ViewModelRig::settle();
        QTest::keyClick(tree, key);
        ViewModelRig::settle();
        EXPECT_EQ(view.selectedItem(), to);
        // Only page rows are selectable, so this shows the keyboard never left a heading current.
        EXPECT_TRUE(tree->currentItem()->flags() & Qt::ItemIsSelectable)
            << tree->currentItem()->text(0).toStdString();
    }
    // A double click on a heading does not fold its pages away.
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rowCentre(tree->topLevelItem(0)));
    ViewModelRig::settle();
    EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());

    // Typing a letter jumps to the next row that starts with it, but never to a heading: "s"
    // finds only "Settings", "d" from Models wraps round to "Dictation" before "Debug Log".
    // Each letter is typed into a sidebar of its own, as a new search.
    const struct {
        NavigationItem from;
        const char* letters;
        NavigationItem to;
    } typed[] = {{NavigationItem::history, "s", NavigationItem::history},
                 {NavigationItem::models, "d", NavigationItem::models},
                 {NavigationItem::history, "d", NavigationItem::debugLog}};
    for (const auto& [from, letters, to] : typed) {
        SCOPED_TRACE(toRawValue(from) + " typing " + letters);
        // The third argument opens the view on `from`, which is the starting row for the typed
        // search.
        ContentView typing(*vm, *rig.activeModels, from);
        show(&typing);
        typing.activateWindow();
        ASSERT_TRUE(waitFor([&] { return typing.isActiveWindow(); }));
        auto* sidebar = typing.sidebar();
        sidebar->setFocus(Qt::TabFocusReason);
        ViewModelRig::settle();
        // Shot names carry the moment, the letters and the starting item, so each case saves
        // distinct files.
        const auto shot = [&](const char* when) {
            const QImage whole = saveShot(&typing, QString("sidebar-%1-typing-%2-%3")
                                                       .arg(when, letters)
                                                       .arg(QString::fromStdString(toRawValue(from))));
            return whole.copy(QRect(sidebar->mapTo(&typing, QPoint()),
                                    sidebar->size() * whole.devicePixelRatio()));
        };
        const QImage before = shot("before");
        QTest::keyClicks(sidebar, letters);
        ViewModelRig::settle();
        const QImage after = shot("after");
        EXPECT_EQ(typing.selectedItem(), to);
        ASSERT_NE(sidebar->currentItem(), nullptr);
        EXPECT_TRUE(sidebar->currentItem()->flags() & Qt::ItemIsSelectable)
            << sidebar->currentItem()->text(0).toStdString();
        EXPECT_EQ(sidebar->currentItem()->text(0).toStdString(), toRawValue(to));
        // Looks are compared only when the selection should not move. When it does move, the
        // sidebar is expected to change.
        if (from == to) {
            EXPECT_TRUE(after == before) << "the sidebar changed its look";
        }
    }
}

// One page is walked through its states in order. Each step relies on the previous one: the hotkey
// result makes the copy button appear, and the recorder is reset before the error banner is shown.
TEST_F(WindowsTest, TranscribePageInEachState) {
    TranscriptionView page(*vm, *rig.activeModels);
    show(&page);

    // Idle, ready: the start button and the hotkey hint, the placeholder result.
    QImage shot = saveShot(&page, "transcribe-idle");
    auto* start = child<QPushButton>(&page, "startButton");
    EXPECT_TRUE(shown(&page, "startButton"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->text(), "Start Recording");
    EXPECT_EQ(child<QLabel>(&page, "hotkeyHint")->text(), "Or hold Left Super + Left Alt");
    EXPECT_TRUE(shown(&page, "hotkeyHint"));
    EXPECT_FALSE(shown(&page, "accessibilitySection"));
    EXPECT_FALSE(shown(&page, "micBox"));
    EXPECT_FALSE(shown(&page, "errorBanner"));
    EXPECT_FALSE(shown(&page, "copyButton"));
    auto* result = child<QTextEdit>(&page, "resultText");
    EXPECT_EQ(result->toPlainText(), "");
    EXPECT_EQ(result->placeholderText(), "Transcription will appear here...");
    EXPECT_EQ(result->palette().color(QPalette::PlaceholderText), ui::secondaryTextColor(&page));
    // The start button must be wider than half the page.
    EXPECT_GT(start->width(), page.width() / 2);  // spans the page
    // Its text reads at 4.5:1 on its fill, its microphone at 3:1.
    {
        // The button's fill is sampled 4 pixels in from its left edge at mid-height, where no text
        // or icon is drawn.
        const QColor fill = colourAt(shot, &page, start, QPoint(-start->width() / 2 + 4, 0));
        // The area searched for text is the button inset by 4 pixels on each side, which keeps its
        // border out of the search.
        const QRect inside(start->mapTo(&page, QPoint(4, 4)), start->size() - QSize(8, 8));
        const QColor text = testing::inkIn(shot, inside, fill);
        EXPECT_GE(testing::contrastRatio(text, fill), 4.5) << text.name().toStdString();
        // Places the icon box just left of the centred text. For example, with a centre x of 380,
        // text 120 wide (half 60) and an icon 16 wide, the box starts at 380-60-16-10=294 and is
        // 22 wide. Vertically it is the icon height plus 4, centred.
        const int textHalf = start->fontMetrics().horizontalAdvance(start->text()) / 2;
        const QPoint centre = start->mapTo(&page, start->rect().center());
        const QRect icon(QPoint(centre.x() - textHalf - start->iconSize().width() - 10,
                                centre.y() - start->iconSize().height() / 2 - 2),
                         QSize(start->iconSize().width() + 6, start->iconSize().height() + 4));
        const QColor mark = testing::inkIn(shot, icon, fill);
        EXPECT_GE(testing::contrastRatio(mark, fill), 3.0) << mark.name().toStdString();
    }

    // Recording by hotkey: the keys are held, so no stop button.
    rig.tap->modifier(platform::input::keycode::leftCommand, true);
    rig.tap->modifier(platform::input::keycode::leftOption, true);
    ASSERT_TRUE(waitFor([&] { return vm->isRecording() && vm->isHotkeyActive(); }));
    ViewModelRig::settle();
    shot = saveShot(&page, "transcribe-recording-hotkey");
    EXPECT_EQ(child<QLabel>(&page, "recordingLabel")->text(), "Recording (Hotkey)...");
    EXPECT_TRUE(shown(&page, "releaseHint"));
    EXPECT_FALSE(shown(&page, "stopButton"));
    rig.tap->modifier(platform::input::keycode::leftOption, false);
    rig.tap->modifier(platform::input::keycode::leftCommand, false);
    // The result is awaited first, and idle separately after it, so the result shot shows the page
    // after both flags have cleared.
    ASSERT_TRUE(waitFor([&] { return vm->transcription() == "hello world"; }));
    ASSERT_TRUE(waitFor([&] { return !vm->isRecording() && !vm->isTranscribing(); }));
    ViewModelRig::settle();
    shot = saveShot(&page, "transcribe-result");
    EXPECT_EQ(result->toPlainText(), "hello world");
    EXPECT_TRUE(shown(&page, "copyButton"));

    // Recording by button: the red stop button.
    start->click();
    ASSERT_TRUE(waitFor([&] { return vm->isRecording(); }));
    ViewModelRig::settle();
    shot = saveShot(&page, "transcribe-recording-button");
    EXPECT_EQ(child<QLabel>(&page, "recordingLabel")->text(), "Recording...");
    auto* stop = child<QPushButton>(&page, "stopButton");
    EXPECT_TRUE(shown(&page, "stopButton"));
    // In Qt button text, "&&" draws a literal ampersand, so it is collapsed before comparing with
    // the visible label.
    EXPECT_EQ(stop->text().replace("&&", "&"), "Stop & Transcribe");
    // The button is sampled 3 pixels above its bottom edge, on its red fill rather than its label.
    EXPECT_TRUE(reddish(colourAt(shot, &page, stop, QPoint(0, stop->height() / 2 - 3))))
        << colourAt(shot, &page, stop).name().toStdString();
    EXPECT_FALSE(shown(&page, "releaseHint"));

    // Transcribing wins over recording.
    rig.pipeline->setTranscribing(true);
    ViewModelRig::settle();
    shot = saveShot(&page, "transcribe-transcribing");
    EXPECT_TRUE(shown(&page, "transcribingLabel"));
    EXPECT_EQ(child<QLabel>(&page, "transcribingLabel")->text(), "Transcribing...");
    EXPECT_FALSE(shown(&page, "recordingLabel"));
    // Both flags are cleared before the error step, so the banner is shown on an idle page.
    rig.pipeline->setTranscribing(false);
    rig.recorder->setRecording(false);

    // The error banner, dismissed by its button.
    vm->setError("Transcription: No speech detected");
    ViewModelRig::settle();
    shot = saveShot(&page, "transcribe-error");
    auto* banner = child<QWidget>(&page, "errorBanner");
    EXPECT_TRUE(shown(&page, "errorBanner"));
    EXPECT_EQ(child<QLabel>(&page, "errorMessage")->text(), "Transcription: No speech detected");
    // The banner's tint is sampled 6 pixels inside its right edge, clear of the message.
    const QColor tint = colourAt(shot, &page, banner, QPoint(banner->width() / 2 - 6, 0));
    const QColor window = page.palette().color(QPalette::Window);
    // The tint must be warmer than the window: its red-minus-blue must exceed the window's by more
    // than 10, which holds whatever the window colour is.
    EXPECT_GT(tint.red() - tint.blue(), window.red() - window.blue() + 10)
        << tint.name().toStdString();
    // Its text reads at 4.5:1 on the tint.
    auto* message = child<QLabel>(&page, "errorMessage");
    const QColor ink =
        testing::inkIn(shot, QRect(message->mapTo(&page, QPoint()), message->size()), tint);
    EXPECT_GE(testing::contrastRatio(ink, tint), 4.5) << ink.name().toStdString();
    // Dismissing clears the view model's error at once, and both checks run without a settle in
    // between.
    child<QPushButton>(&page, "dismissButton")->click();
    EXPECT_EQ(vm->error(), std::nullopt);
    EXPECT_FALSE(shown(&page, "errorBanner"));
}

// A result longer than its box: Tab reaches the text itself, not a scroll area around it, and
// the keyboard moves through it with the box following.
TEST_F(WindowsTest, LongResultIsReachedByTabAndScrolledByTheKeyboard) {
    // Two hundred sentences make sure the text overflows the box, so there is something to scroll.
    std::string text;
    for (int i = 1; i <= 200; ++i)
        text += "Sentence " + std::to_string(i) + " of a long dictation about the garden. ";
    // The dictation finishes before the view is made, so the page opens with the long result
    // already in it.
    ASSERT_NO_FATAL_FAILURE(dictate(text));
    ContentView view(*vm, *rig.activeModels);
    show(&view);
    view.activateWindow();
    ASSERT_TRUE(waitFor([&] { return view.isActiveWindow(); }));
    auto* result = child<QWidget>(view.currentPage(), "resultText");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->accessibleName(), "Result");
    // The box that scrolls: the text itself, or a scroll area that holds it.
    QAbstractScrollArea* box = nullptr;
    // Walks up from the result to the first scroll area. A QTextEdit is itself a
    // QAbstractScrollArea, so the loop stops on the result when it is one.
    for (QWidget* w = result; w && !box; w = w->parentWidget())
        box = qobject_cast<QAbstractScrollArea*>(w);
    ASSERT_NE(box, nullptr);
    QScrollBar* bar = box->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the text fits its box";
    ASSERT_EQ(bar->value(), 0);

    // From the sidebar: the start button, the copy button, then the text.
    view.sidebar()->setFocus(Qt::OtherFocusReason);
    std::vector<QWidget*> stops;
    for (int i = 0; i < 5 && QApplication::focusWidget() != result; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops.push_back(QApplication::focusWidget());
    }
    ASSERT_EQ(QApplication::focusWidget(), result) << "Tab never reaches the result";
    EXPECT_EQ(stops.size(), 3u);
    ViewModelRig::settle();
    saveShot(&view, "transcribe-long-result-focused");
    auto* textView = qobject_cast<QTextEdit*>(result);
    ASSERT_NE(textView, nullptr);

    // The cursor starts on the first line: one line more than the box shows takes it below.
    const int shownLines = box->viewport()->height() / result->fontMetrics().lineSpacing();
    const struct {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int presses;
        int direction;  // down the text, or up
    } moves[] = {
        {"Down past the last shown line", Qt::Key_Down, {}, shownLines + 1, +1},
        {"Page Down", Qt::Key_PageDown, {}, 1, +1},
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, 1, +1},
        {"Page Up", Qt::Key_PageUp, {}, 1, -1},
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, 1, -1},
    };
    // Each move must change the scroll bar in its direction: the difference times +1 or -1 has to
    // be positive, so moving the other way or not at all fails.
    for (const auto& move : moves) {
        SCOPED_TRACE(move.what);
        const int before = bar->value();
        for (int i = 0; i < move.presses; ++i) QTest::keyClick(result, move.key, move.modifiers);
        ViewModelRig::settle();
        EXPECT_GT((bar->value() - before) * move.direction, 0)
            << "scrolled from " << before << " to " << bar->value() << " of " << bar->maximum();
        // The box shows where the cursor went.
        EXPECT_TRUE(box->viewport()->rect().contains(textView->cursorRect()))
            << textView->cursorRect().y() << " in " << box->viewport()->height();
        EXPECT_EQ(QApplication::focusWidget(), result);
    }
    // The ends of the text are the ends of the scroll bar, but for the text's margin.
    const int margin = qRound(textView->document()->documentMargin());
    EXPECT_LE(bar->value(), margin);
    QTest::keyClick(result, Qt::Key_End, Qt::ControlModifier);
    ViewModelRig::settle();
    EXPECT_GE(bar->value(), bar->maximum() - margin);
    saveShot(&view, "transcribe-long-result-scrolled");
}

// A history file that could not be read was moved aside: the banner names the new place in
// full, wrapped inside the page, also for a long folder name.
TEST_F(WindowsTest, TranscribePageTellsWhereTheOldHistoryWent) {
    // A long path in a long folder name, so the message has to wrap inside the page.
    const std::string moved =
        "/home/someone-with-a-rather-long-account-name/.local/share/quorvale/"
        "transcripts-unreadable-2026-12-14-201530.db";
    rig.history->setMovedAside(moved);
    TranscriptionView page(*vm, *rig.activeModels);
    // The page is narrower than the default 760, so the wrapping has less room.
    show(&page, {560, 560});
    ViewModelRig::settle();
    const QImage shot = saveShot(&page, "transcribe-history-moved");
    EXPECT_TRUE(shown(&page, "errorBanner"));
    auto* message = child<QLabel>(&page, "errorMessage");
    EXPECT_EQ(message->text().toStdString(),
              "The transcript history could not be read. It was moved to " + moved +
                  " and a new history was started.");
    // The long message must not have widened the page past the size it was shown at.
    EXPECT_EQ(page.width(), 560);
    const QRect inPage(message->mapTo(&page, QPoint(0, 0)), message->size());
    EXPECT_TRUE(page.rect().contains(inPage)) << inPage.x() << "," << inPage.width();
    // A height below heightForWidth would cut off wrapped lines at the bottom.
    EXPECT_GE(message->height(), message->heightForWidth(message->width()));
    // The path can be copied from it.
    EXPECT_TRUE(message->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// Both permissions are denied, so the accessibility notice and the microphone box show together.
TEST_F(WindowsTest, TranscribePageWithoutPermissions) {
    rig.tap->trusted = false;
    rig.recorder->setPermission(false);
    GlobalHotkeyManager::Dependencies deps;
    deps.tap = rig.tap;
    // The new GlobalHotkeyManager is built on the untrusted tap and replaces rig.hotkeys before
    // rig.make(). The local view model uses it, while the fixture's vm keeps the one from SetUp.
    rig.hotkeys = std::make_shared<GlobalHotkeyManager>(std::move(deps));
    auto local = rig.make();
    TranscriptionView page(*local, *rig.activeModels);
    show(&page);
    const QImage shot = saveShot(&page, "transcribe-no-permissions");
    EXPECT_TRUE(shown(&page, "accessibilitySection"));
    EXPECT_FALSE(shown(&page, "activeLabel"));
    EXPECT_TRUE(shown(&page, "micBox"));
    EXPECT_TRUE(shown(&page, "openMicrophoneSettings"));
    EXPECT_FALSE(shown(&page, "requestPermission"));
    EXPECT_FALSE(child<QPushButton>(&page, "startButton")->isEnabled());
    EXPECT_FALSE(shown(&page, "hotkeyHint"));
    bool mentionsHotkey = false;
    for (auto* label : page.findChildren<QLabel*>())
        mentionsHotkey |= label->text() ==
                          "To use Left Super + Left Alt as a global hotkey for push-to-talk, "
                          "Parlowen needs an X11 session (or XWayland) with XInput 2.";
    EXPECT_TRUE(mentionsHotkey);
    // The notice is tinted blue.
    auto* notice = child<QWidget>(&page, "accessibilitySection");
    const QColor tint = colourAt(shot, &page, notice, QPoint(notice->width() / 2 - 6, 0));
    EXPECT_GT(tint.blue(), tint.red()) << tint.name().toStdString();
    // No settings panel grants X11 input: the notice's button looks again, and once input is
    // there the notice goes and the hotkey listens.
    EXPECT_EQ(page.findChild<QPushButton*>("openAccessibilitySettings"), nullptr);
    auto* check = child<QPushButton>(&page, "checkAccessibilityAgain");
    EXPECT_EQ(check->text(), "Check Again");
    // With the probe failing, "Check Again" leaves the notice in place. With the probe succeeding,
    // the notice goes and the replaced manager starts listening.
    rig.tap->probeResult = false;
    check->click();
    ViewModelRig::settle();
    EXPECT_TRUE(shown(&page, "accessibilitySection"));
    rig.tap->probeResult = true;
    check->click();
    ViewModelRig::settle();
    EXPECT_FALSE(shown(&page, "accessibilitySection"));
    EXPECT_TRUE(rig.hotkeys->isListening());

    // With no settings tool installed, "Open Settings" says so instead of doing nothing.
    ::testsupport::TempDir emptyPath;
    // PATH is pointed at an empty temporary folder, so no settings tool can be found and the
    // button has to fall back to its message box. The old PATH is restored after the loop.
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(emptyPath.path().string()));
    // The table has one entry, pairing a button's object name with the exact text its message box
    // must show.
    const std::pair<const char*, QString> buttons[] = {
        {"openMicrophoneSettings", ui::noSoundSettingsText()}};
    for (const auto& [name, text] : buttons) {
        SCOPED_TRACE(name);
        child<QPushButton>(&page, name)->click();
        QMessageBox* box = nullptr;
        ASSERT_TRUE(waitFor([&] {
            // The message box is found by its object name. After accept(), the test waits until no
            // such child remains, so the next entry cannot find a stale box.
            box = page.findChild<QMessageBox*>("nothingOpened");
            return box && box->isVisible();
        }));
        EXPECT_EQ(box->text(), text);
        saveShot(box, QString("transcribe-nothing-opened-") + name);
        box->accept();
        ASSERT_TRUE(waitFor([&] { return !page.findChild<QMessageBox*>("nothingOpened"); }));
    }
    qputenv("PATH", oldPath);
}

// No model active: "Start Recording" is disabled, and a notice says why and leads to the
// Models page.
TEST_F(WindowsTest, TranscribePageExplainsTheDisabledStartWithoutAModel) {
    ContentView view(*vm, *rig.activeModels);
    show(&view);
    QWidget* page = view.currentPage();
    ASSERT_NE(qobject_cast<TranscriptionView*>(page), nullptr);
    // SetUp loaded a model, so the notice starts hidden and its appearance comes only from the
    // unload below.
    EXPECT_FALSE(shown(page, "modelNotice"));  // a model is loaded
    rig.models->setLoaded(false, "ggml-base.bin");
    ViewModelRig::settle();
    const QImage shot = saveShot(&view, "transcribe-no-model");
    EXPECT_FALSE(child<QPushButton>(page, "startButton")->isEnabled());
    EXPECT_TRUE(shown(page, "modelNotice"));
    EXPECT_EQ(child<QLabel>(page, "modelNoticeText")->text(),
              "Recording needs an active model. Download one and activate it on the Models "
              "page.");
    auto* notice = child<QWidget>(page, "modelNotice");
    // The notice's tint is sampled 6 pixels inside its right edge and must have more red than
    // blue.
    const QColor tint = colourAt(shot, &view, notice, QPoint(notice->width() / 2 - 6, 0));
    EXPECT_GT(tint.red(), tint.blue()) << tint.name().toStdString();
    // The notice's button switches the whole view to the Models page, not just the page stack.
    child<QPushButton>(page, "openModels")->click();
    ViewModelRig::settle();
    EXPECT_EQ(view.selectedItem(), NavigationItem::models);
    EXPECT_EQ(view.currentPage()->objectName(), "Models");
}

// Tab through every page: each stop is a control the user can see (never a scroll area), inside
// the window, with the focus ring around it in a colour that stands out from the window (3:1);
// the stops come in reading order, top to bottom and left to right, also for cards added after
// the page.
TEST_F(WindowsTest, EveryTabStopIsVisibleWithAFocusRing) {
    // Two history rows, so the History page has cards to tab through.
    rig.history->setRows({testing::transcriptRow(1, "Send the numbers to Anna."),
                          testing::transcriptRow(2, "Call the plumber tomorrow.")});
    // A transcript, so that the Transcribe page shows its copy button beside the start button.
    ASSERT_NO_FATAL_FAILURE(dictate("hello world"));
    platform::update::Updater updater(rig.defaults, [](const std::string&, const std::string&) {});
    ContentView view(*vm, *rig.activeModels);
    // Gives the view an updater, which the General page reads.
    setEnvironmentUpdater(&view, &updater);
    show(&view, {900, 640});
    view.activateWindow();
    ASSERT_TRUE(waitFor([&] { return view.isActiveWindow(); }));
    const QColor window = view.palette().color(QPalette::Window);
    for (auto item : {NavigationItem::transcribe, NavigationItem::history, NavigationItem::debugLog,
                      NavigationItem::models, NavigationItem::general}) {
        SCOPED_TRACE(toRawValue(item));
        view.setSelectedItem(item);
        ViewModelRig::settle();
        // A prompt is added after the General page opened, so tab order and ring are also checked
        // on a card created late.
        if (item == NavigationItem::general) {
            // A prompt added while the page is open.
            rig.prompts->addPrompt("Mail", "");
            ViewModelRig::settle();
        }
        // Every page's walk starts from the sidebar, so the first Tab enters that page's tab
        // chain.
        view.sidebar()->setFocus(Qt::OtherFocusReason);
        QWidget* page = view.currentPage();
        QWidget* first = nullptr;
        int shots = 0;
        std::vector<std::pair<std::string, QRect>> onPage;
        bool leftPage = false;
        // Tab is pressed until focus comes back to the first stop, which means one full cycle. The
        // cap of 60 ends the loop if the cycle never closes.
        for (int stop = 0; stop < 60; ++stop) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ViewModelRig::settle();
            QWidget* focused = QApplication::focusWidget();
            ASSERT_NE(focused, nullptr);
            if (focused == first) break;
            if (!first) first = focused;
            const std::string name = focused->metaObject()->className() + std::string(" ") +
                                     focused->objectName().toStdString();
            EXPECT_TRUE(focused->isVisible()) << name;
            EXPECT_FALSE(focused->size().isEmpty()) << name;
            // A scroll area is no stop of its own: Tab goes on to the first control inside.
            EXPECT_EQ(qobject_cast<QScrollArea*>(focused), nullptr) << name;
            // Once focus has left the page after on-page stops, another on-page stop would mean
            // the chain re-enters the page out of order.
            if (page->isAncestorOf(focused)) {
                EXPECT_FALSE(leftPage) << name << " comes after leaving the page";
                // The stop is recorded with the rectangle ui::readingRect gives for it relative to
                // the page. The order check below compares these rectangles.
                onPage.emplace_back(name, ui::readingRect(focused, page));
            } else {
                leftPage = !onPage.empty();
            }
            const QRect inView(focused->mapTo(&view, QPoint()), focused->size());
            // The stop only has to overlap the view, not lie wholly inside it.
            EXPECT_TRUE(view.rect().intersects(inView)) << name;
            ui::FocusRing* ring = ui::FocusRing::current();
            ASSERT_NE(ring, nullptr) << name;
            EXPECT_EQ(ring->target(), focused) << name;
            const QRect ringRect(ring->mapTo(&view, QPoint()), ring->size());
            EXPECT_TRUE(ringRect.contains(inView)) << name;
            // At most three shots per page, and none for the sidebar tree. The ring colour is
            // measured on each shot.
            if (shots < 3 && !qobject_cast<QTreeWidget*>(focused)) {
                const QImage shot =
                    saveShot(&view, QString("focus-%1-%2")
                                        .arg(QString::fromStdString(toRawValue(item)))
                                        .arg(shots++));
                // Samples the ring's top line, inset 8 pixels at each end to stay clear of its
                // corners, kLine pixels tall.
                const QRect top(ringRect.left() + 8, ringRect.top(), ringRect.width() - 16,
                                ui::FocusRing::kLine);
                const QColor ink = testing::inkIn(shot, top, window);
                EXPECT_GE(testing::contrastRatio(ink, window), 3.0)
                    << name << " " << ink.name().toStdString();
            }
        }
        // Shift+Tab goes back the same way.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        EXPECT_EQ(QApplication::focusWidget(), view.sidebar());
        EXPECT_GE(onPage.size(), 2u);
        // Each stop must not lie wholly above the one before it, nor sit in the same row wholly to
        // its left. For example, a at top 10 height 20 and b at top 12 share a row, so b fails if
        // it ends left of a's left edge.
        for (std::size_t i = 1; i < onPage.size(); ++i) {
            const auto& [before, a] = onPage[i - 1];
            const auto& [after, b] = onPage[i];
            const bool above = b.top() + b.height() <= a.top();
            const bool sameRow = b.top() < a.top() + a.height() && a.top() < b.top() + b.height();
            EXPECT_FALSE(above || (sameRow && b.left() + b.width() <= a.left()))
                << after << " follows " << before;
        }
    }
    // A click takes the ring away.
    QTest::mouseClick(view.sidebar()->viewport(), Qt::LeftButton);
    ViewModelRig::settle();
    EXPECT_EQ(ui::FocusRing::current(), nullptr);
}

// In a small window the pages scroll. Tab and Shift+Tab through each, the page first scrolled
// to the far end from where the keys come in: every stop inside the scroll area is brought into
// sight, the first one too (General's first box, History's first card), so that Space never
// acts on a control the user cannot see.
TEST_F(WindowsTest, TabScrollsEveryStopIntoView) {
    // Forty rows make the History page taller than the smallest window, so it scrolls.
    std::vector<quorvale::core::Transcript> rows;
    for (int i = 1; i <= 40; ++i)
        rows.push_back(testing::transcriptRow(i, "Note " + std::to_string(i) + " for the week."));
    rig.history->setRows(rows);
    platform::update::Updater updater(rig.defaults, [](const std::string&, const std::string&) {});
    ContentView view(*vm, *rig.activeModels);
    setEnvironmentUpdater(&view, &updater);
    // The view is shown at ContentView's minimum size, where the pages cannot fit and must scroll.
    show(&view, {ContentView::minimumWidth, ContentView::minimumHeight});
    view.activateWindow();
    ASSERT_TRUE(waitFor([&] { return view.isActiveWindow(); }));
    for (auto item : {NavigationItem::history, NavigationItem::general, NavigationItem::models}) {
        SCOPED_TRACE(toRawValue(item));
        view.setSelectedItem(item);
        ViewModelRig::settle();
        auto* area = view.currentPage()->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        QScrollBar* bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the page fits the window";
        // The forward pass starts scrolled to the bottom and the backward pass to the top, the end
        // farthest from where the keys come in, so the first stop reached must be scrolled into
        // sight.
        for (const bool forward : {true, false}) {
            bar->setValue(forward ? bar->maximum() : 0);
            ViewModelRig::settle();
            view.sidebar()->setFocus(Qt::OtherFocusReason);
            int inArea = 0;
            // Stops outside the scroll area, such as the sidebar's neighbours, are skipped.
            // Reaching the sidebar again ends the pass, and the cap of 200 ends it if that never
            // happens.
            for (int stop = 0; stop < 200; ++stop) {
                QTest::keyClick(QApplication::focusWidget(),
                                forward ? Qt::Key_Tab : Qt::Key_Backtab);
                QWidget* focused = QApplication::focusWidget();
                ASSERT_NE(focused, nullptr);
                if (focused == view.sidebar()) break;
                if (!area->widget()->isAncestorOf(focused)) continue;
                const auto inSight = [&] {
                    const QRect at(focused->mapTo(area->viewport(), QPoint()), focused->size());
                    return area->viewport()->rect().contains(at);
                };
                // Waits instead of checking at once, because the scroll that follows focus may
                // land after the key event.
                ASSERT_TRUE(waitFor(inSight))
                    << focused->metaObject()->className() << " "
                    << focused->objectName().toStdString()
                    << " at y = " << focused->mapTo(area->viewport(), QPoint()).y() << " of a view "
                    << area->viewport()->height() << " high, stop " << inArea;
                // Saves one shot per page: the first in-area stop of the forward pass.
                if (inArea++ == 0 && forward) {
                    ViewModelRig::settle();
                    saveShot(&view, "tab-into-" + QString::fromStdString(toRawValue(item)));
                }
            }
            // At least three stops must have landed inside the scroll area.
            EXPECT_GE(inArea, 3);
        }
    }
}

// Small text needs 4.5:1 on what it is drawn on: every caption, hint and section heading of
// every page, measured on screen where it is shown whole.
TEST_F(WindowsTest, EveryTextOfEveryPageReadsAtFourAndAHalfToOne) {
    platform::update::Updater updater(rig.defaults, [](const std::string&, const std::string&) {});
    ContentView view(*vm, *rig.activeModels);
    setEnvironmentUpdater(&view, &updater);
    show(&view, {900, 640});
    int measured = 0;
    const auto expectReadable = [&](const QString& where, const QString& text, const QRect& area) {
        // The view is grabbed again for each text, because pages, rows and scroll positions change
        // between measurements.
        const QImage shot = view.grab().toImage();
        // The background is found in the text's area first, and the ink is then taken as what
        // stands out from it there.
        const QColor background = testing::backgroundOf(shot, area);
        const QColor ink = testing::inkIn(shot, area, background);
        EXPECT_GE(testing::contrastRatio(ink, background), 4.5)
            << where.toStdString() << ": \"" << text.toStdString() << "\" "
            << ink.name().toStdString() << " on " << background.name().toStdString();
        ++measured;
    };
    const auto measurePage = [&](const QString& where) {
        QWidget* page = view.currentPage();
        for (QLabel* label : page->findChildren<QLabel*>()) {
            // Shown whole: not hidden, not scrolled out of its area.
            if (!label->isVisible() || label->text().isEmpty() ||
                label->visibleRegion().boundingRect() != label->rect())
                continue;
            expectReadable(where, label->text(),
                           QRect(label->mapTo(&view, QPoint()), label->size()));
        }
        // Placeholders of empty fields, inside their frames.
        const auto placeholder = [&](QWidget* field, const QString& text, bool empty) {
            if (!field->isVisible() || !empty || text.isEmpty() ||
                field->visibleRegion().boundingRect() != field->rect())
                return;
            expectReadable(
                where, text,
                QRect(field->mapTo(&view, QPoint()), field->size()).adjusted(4, 4, -4, -4));
        };
        for (auto* field : page->findChildren<QLineEdit*>())
            placeholder(field, field->placeholderText(), field->text().isEmpty());
        for (auto* editor : page->findChildren<QPlainTextEdit*>())
            placeholder(editor->viewport(), editor->placeholderText(),
                        editor->document()->isEmpty());
        for (auto* editor : page->findChildren<QTextEdit*>())
            placeholder(editor->viewport(), editor->placeholderText(),
                        editor->document()->isEmpty());
    };
    // Measures the page at the top, then one page step further at a time. For example, with
    // maximum 500 and page step 300, values 300 and 600 are set (the latter clamps to 500), and
    // 900 ends the loop. Each area is reset to 0 afterwards.
    const auto measureScrolled = [&](const QString& where) {
        measurePage(where);
        for (auto* area : view.currentPage()->findChildren<QScrollArea*>()) {
            QScrollBar* bar = area->verticalScrollBar();
            for (int value = bar->pageStep();
                 bar->maximum() > 0 && value < bar->maximum() + bar->pageStep();
                 value += bar->pageStep()) {
                bar->setValue(value);
                ViewModelRig::settle();
                measurePage(where);
            }
            bar->setValue(0);
        }
    };

    // The sidebar's section headings.
    auto* tree = view.sidebar();
    // Section headings are measured over their whole row, since the sidebar is never scrolled
    // here.
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* heading = tree->topLevelItem(i);
        const QRect row = tree->visualItemRect(heading);
        expectReadable("sidebar", heading->text(0),
                       QRect(tree->viewport()->mapTo(&view, row.topLeft()), row.size()));
    }
    measurePage("Transcribe");
    view.setSelectedItem(NavigationItem::history);
    ViewModelRig::settle();
    // History is measured empty first, so its empty-state texts are covered before rows arrive.
    measurePage("History, empty");
    rig.history->setRows({testing::transcriptRow(1, "Send the numbers to Anna."),
                          testing::transcriptRow(2, "Call the plumber tomorrow.")});
    ViewModelRig::settle();
    saveShot(&view, "contrast-history");
    measureScrolled("History");
    for (auto item : {NavigationItem::debugLog, NavigationItem::models, NavigationItem::general}) {
        view.setSelectedItem(item);
        ViewModelRig::settle();
        saveShot(&view, QString("contrast-%1").arg(QString::fromStdString(toRawValue(item))));
        measureScrolled(QString::fromStdString(toRawValue(item)));
    }
    // Fewer than 31 measurements would mean texts were skipped, for instance as hidden or clipped.
    EXPECT_GT(measured, 30);
}

TEST_F(WindowsTest, TrayMenuWithAndWithoutRecording) {
    // The menu is built directly from the view model, without an application around it.
    MenuBarView menuView(*vm, {});
    QMenu* menu = menuView.menu();
    auto texts = [&] {
        QStringList out;
        // Separators are listed as "-", so one list captures both the order and the grouping of
        // entries.
        for (auto* action : menu->actions()) out << (action->isSeparator() ? "-" : action->text());
        return out;
    };
    EXPECT_EQ(texts(),
              (QStringList{"Show Parlowen", "-", "Check for Updates...", "-", "Quit Parlowen"}));
    EXPECT_EQ(menuView.showAction()->shortcut(), QKeySequence("Ctrl+O"));
    EXPECT_EQ(menuView.quitAction()->shortcut(), QKeySequence("Ctrl+Q"));
    // "Check for Updates..." has no shortcut, unlike Show (Ctrl+O) and Quit (Ctrl+Q).
    EXPECT_TRUE(menuView.updatesAction()->shortcut().isEmpty());
    // The menu is opened at a fixed point so the screenshot has a known place.
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    saveShot(menu, "tray-menu-idle");
    menu->hide();

    // While recording, the menu gains "Recording..." and a separator above the usual entries.
    rig.recorder->setRecording(true);
    ViewModelRig::settle();
    EXPECT_EQ(texts(), (QStringList{"Recording...", "-", "Show Parlowen", "-",
                                    "Check for Updates...", "-", "Quit Parlowen"}));
    menu->popup(QPoint(100, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QImage shot = saveShot(menu, "tray-menu-recording");
    // The microphone beside "Recording..." is red.
    const QRect row = menu->actionGeometry(menuView.recordingAction());
    bool red = false;
    // Looks for a red pixel in the leftmost two row-heights of the row, where the icon sits.
    // Coordinates are scaled by the shot's device pixel ratio.
    for (int x = row.left(); x < row.left() + row.height() * 2 && !red; ++x)
        for (int y = row.top(); y <= row.bottom() && !red; ++y)
            red = reddish(shot.pixelColor(int(x * shot.devicePixelRatio()),
                                          int(y * shot.devicePixelRatio())));
    EXPECT_TRUE(red);
    menu->hide();
    rig.recorder->setRecording(false);
    ViewModelRig::settle();
    // Once recording stops, the extra entry is gone and "Show Parlowen" is first again.
    EXPECT_EQ(texts().front(), "Show Parlowen");
}

}  // namespace
}  // namespace parlowen
