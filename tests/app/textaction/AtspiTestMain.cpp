// The text action against real AT-SPI: a private D-Bus session, its own X server and
// accessibility bus, and one Qt application on that server whose clipboard is the real one.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "AccessibleFieldApp.hpp"
#include "XvfbServer.hpp"

int main(int argc, char** argv) {
    // Before the test flags are taken out of argv: the second run needs them too.
    parlowen::testing::enterPrivateAccessibilitySession(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    parlowen::testing::XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    parlowen::testing::startAccessibilityBus();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int rc = 0;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    parlowen::testing::leavePrivateAccessibilitySession();
    return rc;
}
