// Showing the log file when no file manager answers on the session bus: the file's folder is
// opened instead.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cstdlib>
#include <optional>

#include "workspace/Workspace.hpp"

namespace {

TEST(RevealInFileManager, WithoutAFileManagerOpensTheFolder) {
    // No session bus at all: the file manager cannot be asked.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-parlowen-test", 1);
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QString opened;
    platform::workspace::setFolderOpener([&](const QString& folder) {
        opened = folder;
        return true;
    });
    std::optional<platform::workspace::RevealOutcome> outcome;
    platform::workspace::revealInFileManager(
        "/tmp/parlowen-logs/debug.log", [&](platform::workspace::RevealOutcome o) { outcome = o; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 10000));
    EXPECT_EQ(*outcome, platform::workspace::RevealOutcome::folderOpened);
    EXPECT_EQ(opened, "/tmp/parlowen-logs");
    platform::workspace::setFolderOpener({});
}

}  // namespace
