#pragma once
// Screenshots of widgets under Xvfb, kept in the build tree (::testsupport::screenshotDir())
// so they can be looked at after a run.
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

#include "TestPaths.hpp"

namespace parlowen::testing {

inline QImage saveShot(QWidget* widget, const QString& name) {
    QDir().mkpath(::testsupport::screenshotDir());
    QImage image = widget->grab().toImage();
    image.save(QString(::testsupport::screenshotDir()) + "/" + name + ".png");
    return image;
}

}  // namespace parlowen::testing
