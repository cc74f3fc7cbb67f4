# The History and Debug Log pages on a private X server: screenshots grabbed, checked for their
# texts and colours, and kept in the build tree for a look.
# The pages are also driven by hand: clicks and keys go through the X server (XTest).
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(X11 REQUIRED)
file(GLOB PAGES_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/pages/*_test.cpp")
add_executable(app_pages_x11_tests ${PAGES_TEST_SOURCES} ui/ui_x11_main.cpp x11/X11TestSupport.cpp)
target_include_directories(app_pages_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_pages_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_pages_x11_tests PRIVATE test_paths app_lib sqlite3 test_support Qt6::Widgets Qt6::Test
  GTest::gtest X11::X11 X11::Xtst)
parlowen_test_timeout(_timeout 120)
gtest_discover_tests(app_pages_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
