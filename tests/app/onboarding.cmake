# The onboarding flow on a private X server: each step in its states and the key caps of each
# preset, grabbed and checked for texts and colours (the PNGs stay in the build tree), and a
# first start that downloads a model from a loopback server.
# The last step is left by a key through the X server (XTest).
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(X11 REQUIRED)
file(GLOB ONBOARDING_TEST_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/onboarding/*_test.cpp")
add_executable(app_onboarding_x11_tests ${ONBOARDING_TEST_SOURCES} ui/ui_x11_main.cpp
  x11/X11TestSupport.cpp)
target_include_directories(app_onboarding_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_onboarding_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_onboarding_x11_tests PRIVATE test_paths app_lib test_support https_test_server
  Qt6::Widgets Qt6::Test GTest::gtest X11::X11 X11::Xtst)
parlowen_test_timeout(_timeout 180)
gtest_discover_tests(app_onboarding_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout}
  RUN_SERIAL TRUE)
