# The real application, as a user runs it: its own X server and PulseAudio, a virtual
# microphone, a tiny Whisper model and a text field to type into; launched twice, with a tray
# host; and launched over a damaged settings file.
find_package(X11 REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Test)
add_executable(app_e2e_tests e2e/ParlowenEndToEnd_test.cpp e2e/SecondLaunch_test.cpp
  e2e/DamagedSettingsLaunch_test.cpp)
target_include_directories(app_e2e_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_e2e_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_e2e_tests PRIVATE test_paths app_lib test_support X11::X11 X11::Xtst Qt6::Test
  GTest::gtest_main)
add_dependencies(app_e2e_tests parlowen x11_text_field)
# The application starts PortAudio: see tests/platform/audio/CMakeLists.txt for the variable.
parlowen_test_timeout(_timeout 240)
gtest_discover_tests(app_e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE
  ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
