// The overlay tests draw real windows: one private X server for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "XvfbServer.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    parlowen::testing::XvfbServer server;
    if (!server.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
