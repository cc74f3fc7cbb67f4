#pragma once
// Waiting on the event loop and saving screenshots for the overlay tests.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <functional>

#include "TestPaths.hpp"

namespace parlowen::testing {

// Runs the event loop until done() holds; false if it never does (generous bound: the tests
// wait for events, never for a time).
inline bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Grabs a widget and keeps the picture under the build folder's screenshots.
inline QImage screenshot(QWidget* widget, const QString& name) {
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QDir().mkpath(::testsupport::screenshotDir());
    image.save((QString(::testsupport::screenshotDir()) + "/%1.png").arg(name));
    return image;
}

// Colour distance for "about this colour" checks after antialiasing.
inline bool near(QColor a, QColor b, int tolerance = 24) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

}  // namespace parlowen::testing
