// The text action against real AT-SPI: a private D-Bus session, its own X server and
// accessibility bus, and one Qt application on that server whose clipboard is the real one.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "AccessibilityTestMain.hpp"

int main(int argc, char** argv) {
    return parlowen::testing::runTestsWithPrivateAccessibility(argc, argv, [&] {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        QApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
}
