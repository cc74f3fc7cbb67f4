/*
 * Tests that a ClipboardSnapshot taken before the clipboard is overwritten brings back every MIME
 * format on restore, and that a snapshot of an empty clipboard leaves it empty. It also checks
 * that clipboardChangeCount rises by exactly one per change. main forces Qt's offscreen platform,
 * so the tests run without a display.
 */
#include "workspace/ClipboardSnapshot.hpp"

#include <gtest/gtest.h>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdlib>

namespace {

using platform::workspace::clipboardChangeCount;
using platform::workspace::ClipboardSnapshot;

TEST(ClipboardSnapshot, RestoresEveryFormatAfterTheClipboardWasOverwritten) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto original = new QMimeData;
    original->setText("before");
    original->setData("image/png", QByteArray("\x89PNG\r\n\x1a\n-not-really", 19));
    // The explicit length 3 is needed because the bytes start with a zero, which would end a C
    // string at once.
    original->setData("application/x-parlowen-test", QByteArray("\0\1\2", 3));
    // setMimeData gives the clipboard ownership of original, so the test does not delete it.
    clipboard->setMimeData(original);

    const ClipboardSnapshot snapshot = ClipboardSnapshot::take();
    clipboard->setText("copied");
    snapshot.restore();

    const QMimeData* restored = clipboard->mimeData();
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->text(), "before");
    EXPECT_EQ(restored->data("image/png"), QByteArray("\x89PNG\r\n\x1a\n-not-really", 19));
    EXPECT_EQ(restored->data("application/x-parlowen-test"), QByteArray("\0\1\2", 3));
}

TEST(ClipboardSnapshot, AnEmptyClipboardIsLeftEmpty) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    const ClipboardSnapshot snapshot = ClipboardSnapshot::take();
    EXPECT_TRUE(snapshot.isEmpty());
    clipboard->setText("copied");
    snapshot.restore();
    const QMimeData* after = clipboard->mimeData();
    EXPECT_TRUE(after == nullptr || after->formats().isEmpty());
}

TEST(ClipboardSnapshot, CountsEachChangeOfTheClipboard) {
    const auto before = clipboardChangeCount();
    QGuiApplication::clipboard()->setText("one");
    QCoreApplication::processEvents();
    EXPECT_EQ(clipboardChangeCount(), before + 1);
    // A second event pass with no new change must leave the count at before + 1, showing that the
    // count does not rise on every event pass.
    QCoreApplication::processEvents();
    EXPECT_EQ(clipboardChangeCount(), before + 1);
}

}  // namespace

int main(int argc, char** argv) {
    // The overwrite argument 1 forces offscreen even when QT_QPA_PLATFORM is already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
