# The text action with doubles (offscreen), and against real AT-SPI: a private D-Bus session,
# its own Xvfb and the accessible field application.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
add_executable(textaction_tests
  textaction/FocusedTextAccessor_test.cpp
  textaction/TextActionController_test.cpp
  textaction/TextActionTestMain.cpp)
target_include_directories(textaction_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(textaction_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(textaction_tests PRIVATE app_lib Qt6::Test GTest::gtest)
gtest_discover_tests(textaction_tests DISCOVERY_TIMEOUT 60)
