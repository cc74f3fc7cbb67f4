/*
 * Tests icon lookup, the tray item, the clipboard and window activation under a QApplication that
 * main puts on Qt's offscreen platform when no platform is set. Each listed view symbol is
 * expected to have a theme name and a bundled icon that renders at 16 by 16, while an unknown
 * symbol gives a null bundled icon. The tray test depends on the offscreen platform having no tray
 * host.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QWidget>

#include "ui/Icons.hpp"
#include "ui/TrayItem.hpp"
#include "workspace/Workspace.hpp"

namespace platform {
namespace {

TEST(IconsTest, EveryViewSymbolHasABundledFallback) {
    for (const char* symbol :
         {"waveform", "waveform.circle.fill", "clock.arrow.circlepath", "ladybug",
          "square.stack.3d.up.fill", "gear", "mic.fill", "checkmark", "doc.on.doc", "trash",
          "exclamationmark.triangle.fill"}) {
        SCOPED_TRACE(symbol);
        EXPECT_FALSE(ui::themeIconName(symbol).isEmpty());
        const QIcon icon = ui::bundledSymbolIcon(symbol);
        ASSERT_FALSE(icon.isNull());
        EXPECT_FALSE(icon.pixmap(16, 16).isNull());
        EXPECT_FALSE(ui::symbolIcon(symbol).isNull());
    }
    EXPECT_TRUE(ui::bundledSymbolIcon("no.such.symbol").isNull());
    EXPECT_FALSE(ui::applicationIcon().isNull());
}

TEST(TrayItemTest, WithoutATrayHostTheItemStaysHidden) {
    ui::TrayItem item("Parlowen", ui::applicationIcon());
    QMenu menu;
    item.setMenu(&menu);
    EXPECT_EQ(item.menu(), &menu);
    // This is an ASSERT so the test stops if a tray does exist, because the expectations below
    // would then no longer hold.
    ASSERT_FALSE(ui::TrayItem::isTrayAvailable());  // no tray host on the offscreen platform
    EXPECT_FALSE(item.show());
    EXPECT_FALSE(item.isShown());
}

TEST(WorkspaceTest, ClipboardHoldsOnePlainString) {
    workspace::setClipboardString("first");
    workspace::setClipboardString("Grüße, world");
    EXPECT_EQ(workspace::clipboardString(), "Grüße, world");
}

TEST(WorkspaceTest, ActivatingBringsTheWindowUp) {
    EXPECT_FALSE(workspace::activateWindow(nullptr));
    QWidget window;
    window.showMinimized();
    // The window starts minimized, so activateWindow has to restore it as well as raise it for
    // isMinimized to become false.
    EXPECT_TRUE(workspace::activateWindow(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
    // Headless: no display needed, also when the tests are only listed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
