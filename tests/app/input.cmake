# Keyboard tests on a real X server: each test starts its own Xvfb.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
find_package(X11 REQUIRED)

add_executable(x11_text_field x11_text_field.cpp)
target_compile_options(x11_text_field PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(x11_text_field PRIVATE Qt6::Widgets)

add_executable(input_x11_tests x11/input_x11_test.cpp x11/X11TestSupport.cpp)
target_include_directories(input_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_options(input_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(input_x11_tests PRIVATE test_paths app_lib X11::X11 X11::Xtst GTest::gtest_main)
add_dependencies(input_x11_tests x11_text_field)
# Real X server and typing timing: run alone, so a loaded machine cannot starve them.
parlowen_test_timeout(_timeout 120)
gtest_discover_tests(input_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)
