#pragma once
// Screenshots of widgets under Xvfb, kept in the build tree (SCREENSHOT_DIR, set per test target)
// so they can be looked at after a run.
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace parlowen::testing {

inline QImage saveShot(QWidget* widget, const QString& name) {
    QDir().mkpath(SCREENSHOT_DIR);
    QImage image = widget->grab().toImage();
    image.save(QString(SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

}  // namespace parlowen::testing
