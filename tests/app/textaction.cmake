# The text action with doubles (offscreen), and against real AT-SPI: a private D-Bus session,
# its own Xvfb and the accessible field application.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(X11 REQUIRED)
add_executable(textaction_tests
  textaction/FocusedTextAccessor_test.cpp
  textaction/TextActionController_test.cpp
  textaction/TextActionTestMain.cpp)
target_include_directories(textaction_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(textaction_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(textaction_tests PRIVATE app_lib Qt6::Test GTest::gtest)
gtest_discover_tests(textaction_tests DISCOVERY_TIMEOUT 60)

add_executable(textaction_atspi_tests
  textaction/FocusedTextAccessorAtspi_test.cpp
  textaction/TextActionEndToEnd_test.cpp
  textaction/AtspiTestMain.cpp
  x11/X11TestSupport.cpp)
target_include_directories(textaction_atspi_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(textaction_atspi_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(textaction_atspi_tests PRIVATE test_paths app_lib test_support X11::X11
  X11::Xtst Qt6::Test GTest::gtest)
add_dependencies(textaction_atspi_tests atspi_field_app)
# A real X server, clipboard and key injection: run alone, so a loaded machine cannot starve them.
parlowen_test_timeout(_timeout 180)
gtest_discover_tests(textaction_atspi_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)
