#pragma once
// The main of a test program against real AT-SPI.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "AccessibleFieldApp.hpp"
#include "XvfbServer.hpp"

namespace parlowen::testing {

// Runs the program again inside a private D-Bus session, starts an X server and the
// accessibility bus, and has `runTests` make the application and run the tests.
inline int runTestsWithPrivateAccessibility(int& argc, char** argv,
                                            const std::function<int()>& runTests) {
    // Before the test flags are taken out of argv: the second run needs them too.
    enterPrivateAccessibilitySession(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    XvfbServer xvfb;
    if (!xvfb.use()) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    startAccessibilityBus();
    const int rc = runTests();
    leavePrivateAccessibilitySession();
    return rc;
}

}  // namespace parlowen::testing
