#pragma once
// The application's item in the desktop's system tray (status notifier area), with its menu.
// Without a tray host the item stays hidden and the main window is the way in.
#include <QIcon>
#include <QObject>
#include <QRect>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace platform::ui {

class TrayItem : public QObject {
    Q_OBJECT

  public:
    TrayItem(const QString& title, const QIcon& icon, QObject* parent = nullptr);
    ~TrayItem() override;

    // The menu shown on a click; the tray item does not own it.
    void setMenu(QMenu* menu);
    QMenu* menu() const;
    void setIcon(const QIcon& icon);
    void setToolTip(const QString& text);

    // Shows the item when the desktop has a tray host; returns whether it is shown.
    bool show();
    void hide();
    bool isShown() const;
    // Where the item is on the screen (empty while it is not shown in a tray).
    QRect geometry() const;

    static bool isTrayAvailable();

  signals:
    // A plain click on the item (the menu opens on its own where the host supports it).
    void activated();

  private:
    std::unique_ptr<QSystemTrayIcon> icon_;
};

}  // namespace platform::ui
