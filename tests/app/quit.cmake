# Quitting with work in flight: the test executable runs itself again as the application
# ("--app") on a private X server, and launches the real binary beside it.
find_package(X11 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
add_executable(app_quit_tests quit/Quit_test.cpp quit/quit_main.cpp)
target_include_directories(app_quit_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_quit_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_quit_tests PRIVATE test_paths app_lib platform_instance test_support
  X11::X11 X11::Xtst Qt6::Test GTest::gtest)
add_dependencies(app_quit_tests parlowen)
parlowen_test_timeout(_timeout 240)
gtest_discover_tests(app_quit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)
