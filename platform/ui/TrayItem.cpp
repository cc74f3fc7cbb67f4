/*
 * Wraps a QSystemTrayIcon that it owns. Menu, icon and tooltip setters pass straight through to
 * it, and its activation signal is narrowed to a single plain-click signal.
 */
#include "ui/TrayItem.hpp"

#include <QMenu>
#include <QSystemTrayIcon>

namespace platform::ui {

TrayItem::TrayItem(const QString& title, const QIcon& icon, QObject* parent)
    : QObject(parent), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
    icon_->setToolTip(title);
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // Only Trigger (a single click) is passed on; double clicks, middle clicks and
                // context-menu requests are dropped.
                if (reason == QSystemTrayIcon::Trigger) emit activated();
            });
}

TrayItem::~TrayItem() = default;

void TrayItem::setMenu(QMenu* menu) { icon_->setContextMenu(menu); }

QMenu* TrayItem::menu() const { return icon_->contextMenu(); }

void TrayItem::setIcon(const QIcon& icon) { icon_->setIcon(icon); }

void TrayItem::setToolTip(const QString& text) { icon_->setToolTip(text); }

bool TrayItem::show() {
    // The tray host is checked first, and visibility is read back after show because the icon may
    // still not appear.
    if (!isTrayAvailable()) return false;
    icon_->show();
    return icon_->isVisible();
}

void TrayItem::hide() { icon_->hide(); }

bool TrayItem::isShown() const { return icon_->isVisible(); }

QRect TrayItem::geometry() const { return icon_->geometry(); }

bool TrayItem::isTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace platform::ui
