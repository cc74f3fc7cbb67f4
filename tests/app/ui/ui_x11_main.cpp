// Runs the window tests against their own Xvfb, with the xcb platform as on a desktop. The
// screen is 1280x800, or the size "--screen=WxH" gives.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "TempDir.hpp"
#include "XvfbServer.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    std::string screen = "1280x800";
    for (int i = 1; i < argc; ++i) {
        constexpr std::string_view flag = "--screen=";
        if (std::string_view(argv[i]).starts_with(flag)) screen = argv[i] + flag.size();
    }
    parlowen::testing::XvfbServer server(screen);
    if (!server.use()) {
        std::cerr << "Xvfb could not be started\n";
        return 1;
    }
    // Pages such as Models make their folders under the user's data folder: keep them in a
    // private home, never the real one.
    testsupport::TempDir home;
    for (const auto& [name, sub] : {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
                                    std::pair{"XDG_CONFIG_HOME", "/config"},
                                    std::pair{"XDG_CACHE_HOME", "/cache"}}) {
        setenv(name, (home.path().string() + sub).c_str(), 1);
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Tray icons go to the private server's tray host, never to a desktop's through its bus.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
