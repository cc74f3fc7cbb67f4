// The accessibility tests of the windows: the test runs itself again inside a private D-Bus
// session with its own X server and accessibility bus; the same executable, started with
// "--pages-app", is the application whose windows it reads.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "AccessibilityTestMain.hpp"
#include "PagesApp.hpp"
#include "TempDir.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--pages-app")
        return parlowen::testing::runPagesApp(argc, argv);
    return parlowen::testing::runTestsWithPrivateAccessibility(argc, argv, [&] {
        // The application keeps its settings, history and log in a private home.
        testsupport::TempDir home;
        for (const auto& [name, sub] :
             {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/data"},
              std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_CACHE_HOME", "/cache"}})
            setenv(name, (home.path().string() + sub).c_str(), 1);
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
}
