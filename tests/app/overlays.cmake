# The notch overlays drawn on a real X server (each run starts its own Xvfb); screenshots are
# checked by the tests and kept in the build folder for a look.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
file(GLOB OVERLAY_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/overlays/*_test.cpp")
add_executable(overlay_x11_tests ${OVERLAY_TEST_SOURCES} overlays/OverlayTestMain.cpp)
target_include_directories(overlay_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(overlay_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(overlay_x11_tests PRIVATE test_paths app_lib Qt6::Test GTest::gtest GTest::gmock)
parlowen_test_timeout(_timeout 120)
gtest_discover_tests(overlay_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
