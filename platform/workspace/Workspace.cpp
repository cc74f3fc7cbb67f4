#include "workspace/Workspace.hpp"

#include <QClipboard>
#include <QGuiApplication>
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
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
    return true;
}

}  // namespace platform::workspace
