/*
 * Thin wrappers over Qt clipboard and window calls, plus a reveal-in-file-manager path. Reveal
 * makes an asynchronous ShowItems D-Bus call and falls back to opening the containing folder when
 * the bus is missing or the call fails. The folder opener is a replaceable process-wide function
 * that defaults to QDesktopServices.
 */
#include "workspace/Workspace.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>

namespace platform::workspace {

void setClipboardString(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return;
    clipboard->clear();
    clipboard->setText(text);
}

QString clipboardString() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    return clipboard ? clipboard->text() : QString();
}

bool activateWindow(QWidget* window) {
    if (!window) return false;
    // showNormal comes first, since show alone leaves a minimised window minimised; raise and
    // activateWindow then bring the window forward and give it focus.
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

namespace {

std::function<bool(const QString&)>& folderOpener() {
    static std::function<bool(const QString&)> opener;
    return opener;
}

bool openFolder(const QString& folderPath) {
    // A set opener replaces QDesktopServices entirely, including the success result it returns.
    if (folderOpener()) return folderOpener()(folderPath);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folderPath));
}

}  // namespace

void setFolderOpener(std::function<bool(const QString&)> opener) {
    folderOpener() = std::move(opener);
}

void revealInFileManager(const QString& filePath, std::function<void(RevealOutcome)> done) {
    const QString folder = QFileInfo(filePath).absolutePath();
    // Captures folder and done by value because it may run after this function has returned.
    auto fallBack = [folder, done] {
        const bool opened = openFolder(folder);
        if (done) done(opened ? RevealOutcome::folderOpened : RevealOutcome::failed);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // With no session bus, the fallback and done both run at once, inside this call.
        fallBack();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // A URI proper: spaces, '#', '%' and non-ASCII letters in the path percent-encoded. No
    // startup notification of ours to hand on, so the startup id is empty.
    const QUrl url = QUrl::fromLocalFile(QFileInfo(filePath).absoluteFilePath());
    // The arguments follow ShowItems(as uris, s startupId): a one-element list and an empty
    // startup id.
    call << QStringList{url.toString(QUrl::FullyEncoded)} << QString();
    // Asynchronous: a file manager that is slow to start must not freeze the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, fallBack, done] {
                         watcher->deleteLater();
                         // An unowned name, a timeout and a rejected call all land here, and each
                         // falls back to opening the folder.
                         if (watcher->isError()) {
                             fallBack();
                         } else if (done) {
                             done(RevealOutcome::selectedInFileManager);
                         }
                     });
}

}  // namespace platform::workspace
