# Window screenshots on a private X server: the sidebar, the Transcribe page in each state and
# the tray menu, grabbed and checked for texts and colours. The PNGs stay in the build tree.
# The tray test starts a tray host (trayer) and clicks through the X server.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(X11 REQUIRED)
add_executable(app_ui_x11_tests ui/ui_x11_main.cpp ui/Windows_test.cpp ui/TrayWindow_test.cpp)
target_include_directories(app_ui_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_ui_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_ui_x11_tests PRIVATE test_paths app_lib test_support Qt6::Widgets
  Qt6::Test GTest::gtest X11::X11 X11::Xtst)
parlowen_test_timeout(_timeout 120)
gtest_discover_tests(app_ui_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)

# The main window at every show under a window manager (openbox) with a tray panel (trayer), on
# an 800x600 screen and on a larger one.
add_executable(app_window_fit_x11_tests ui/ui_x11_main.cpp ui/WindowFit_test.cpp
  x11/X11TestSupport.cpp)
target_include_directories(app_window_fit_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_window_fit_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_window_fit_x11_tests PRIVATE test_paths app_lib test_support
  Qt6::Widgets Qt6::Test GTest::gtest X11::X11 X11::Xtst)
foreach(_screen 800x600 1280x800)
  gtest_discover_tests(app_window_fit_x11_tests DISCOVERY_TIMEOUT 60 TEST_SUFFIX "/${_screen}"
    EXTRA_ARGS "--screen=${_screen}" PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)
endforeach()
