# A launch whose Whisper model load ends the process, and the launches after it: the test
# executable runs itself again as the launching application ("--launch").
find_package(Qt6 REQUIRED COMPONENTS Core Test)
add_executable(app_launch_tests launch/LaunchModelRestore_test.cpp launch/launch_main.cpp)
target_include_directories(app_launch_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_launch_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_launch_tests PRIVATE app_lib test_support Qt6::Test GTest::gtest)
gtest_discover_tests(app_launch_tests DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
