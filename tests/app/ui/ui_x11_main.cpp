// Runs the window tests against their own Xvfb, with the xcb platform as on a desktop.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <iostream>

#include "XvfbServer.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    parlowen::testing::XvfbServer server;
    if (!server.use()) {
        std::cerr << "Xvfb could not be started\n";
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
