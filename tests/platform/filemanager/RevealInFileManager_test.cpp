// Showing a file in the desktop's file manager, over a private session bus: a stand-in
// org.freedesktop.FileManager1 that the test registers on its own connection records the
// ShowItems call; without it, or when it fails, the file's folder is opened instead.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "PrivateSessionBus.hpp"
#include "TempDir.hpp"
#include "workspace/Workspace.hpp"

// Readable failures.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using platform::workspace::RevealOutcome;

const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

// Answers every method call on its path and keeps it; fails them when told to.
class StandInFileManager : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage) return false;
        calls.push_back(message);
        connection.send(
            failing ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("no window"))
                    : message.createReply());
        return true;
    }

    std::vector<QDBusMessage> calls;
    bool failing = false;
};

class RevealInFileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A folder whose name needs encoding in a URI.
        folder = dir.path() / "L\xC3\xB6gs and #1";
        std::filesystem::create_directories(folder);
        file = folder / "debug 100%.log";
        std::ofstream(file) << "[2024-01-01T00:00:00.000Z] [INFO] [Audio] x\n";
        platform::workspace::setFolderOpener([this](const QString& path) {
            opened.push_back(path);
            return openerSucceeds;
        });
    }
    void TearDown() override {
        platform::workspace::setFolderOpener({});
        if (standIn) {
            standIn->unregisterService(kService);
            standIn->unregisterObject(kPath);
            QDBusConnection::disconnectFromBus(standIn->name());
        }
    }

    void registerFileManager() {
        standIn.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                      QStringLiteral("stand-in file manager")));
        ASSERT_TRUE(standIn->isConnected());
        ASSERT_TRUE(standIn->registerVirtualObject(kPath, &fileManager));
        ASSERT_TRUE(standIn->registerService(kService));
    }

    std::optional<RevealOutcome> reveal() {
        auto outcome = std::make_shared<std::optional<RevealOutcome>>();
        platform::workspace::revealInFileManager(QString::fromStdString(file.string()),
                                                 [outcome](RevealOutcome o) { *outcome = o; });
        if (!QTest::qWaitFor([&] { return outcome->has_value(); }, 20000)) return std::nullopt;
        return *outcome;
    }

    ::testsupport::TempDir dir;
    std::filesystem::path folder;
    std::filesystem::path file;
    StandInFileManager fileManager;
    std::optional<QDBusConnection> standIn;
    std::vector<QString> opened;
    bool openerSucceeds = true;
};

TEST_F(RevealInFileManagerTest, AsksTheFileManagerToShowTheFileByItsEncodedUri) {
    registerFileManager();
    EXPECT_EQ(reveal(), RevealOutcome::selectedInFileManager);
    ASSERT_EQ(fileManager.calls.size(), 1u);
    const QDBusMessage& call = fileManager.calls.front();
    EXPECT_EQ(call.interface(), kService);
    EXPECT_EQ(call.member(), "ShowItems");
    EXPECT_EQ(call.signature(), "ass");  // the file URIs and a startup id
    const QString uri = "file://" + QString::fromStdString(dir.path().string()) +
                        "/L%C3%B6gs%20and%20%231/debug%20100%25.log";
    EXPECT_EQ(call.arguments().value(0).toStringList(), QStringList{uri});
    // No startup notification of our own to hand over: the empty id.
    EXPECT_EQ(call.arguments().value(1).toString(), QString());
    EXPECT_TRUE(opened.empty());
}

TEST_F(RevealInFileManagerTest, OpensTheFolderWhenNoFileManagerAnswers) {
    // Nobody owns the name on this bus, and the bus starts no services.
    const QString folderPath = QString::fromStdString(folder.string());
    EXPECT_EQ(reveal(), RevealOutcome::folderOpened);
    EXPECT_EQ(opened, std::vector<QString>{folderPath});

    // A file manager that fails the call is no better.
    registerFileManager();
    fileManager.failing = true;
    EXPECT_EQ(reveal(), RevealOutcome::folderOpened);
    EXPECT_EQ(fileManager.calls.size(), 1u);
    EXPECT_EQ(opened, (std::vector<QString>{folderPath, folderPath}));

    // And when the folder cannot be opened either, the caller hears so.
    openerSucceeds = false;
    EXPECT_EQ(reveal(), RevealOutcome::failed);
}

}  // namespace

// Every test talks to a session bus of its own, started here before Qt connects to any.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    parlowen::testing::PrivateSessionBus bus;
    if (!bus.use()) {
        std::fprintf(stderr, "dbus-daemon could not be started\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
