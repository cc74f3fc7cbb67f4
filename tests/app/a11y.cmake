# The windows as a screen reader reads them: a private D-Bus session, its own Xvfb and
# accessibility bus, and the main window in a child process (the test executable itself, run
# with "--pages-app") whose accessible tree the test walks through libatspi.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(A11Y_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
add_executable(app_a11y_tests
  a11y/AccessibleNames_test.cpp
  a11y/AccessibleTree.cpp
  a11y/PagesApp.cpp
  a11y/a11y_main.cpp)
# GLib's headers, under libatspi's, clash with Qt's keywords: compiled on its own.
set_source_files_properties(a11y/AccessibleTree.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(app_a11y_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_a11y_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_a11y_tests PRIVATE test_paths app_lib test_support PkgConfig::A11Y_ATSPI
  Qt6::Widgets Qt6::Test GTest::gtest)
parlowen_test_timeout(_timeout 180)
gtest_discover_tests(app_a11y_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
