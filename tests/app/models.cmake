# Screenshots of the Models page's cards on a private X server, checked for texts and colours.
# The PNGs stay in the build tree.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
add_executable(app_models_x11_tests ui/ui_x11_main.cpp models/ModelsPage_test.cpp)
target_include_directories(app_models_x11_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/tests/support")
target_compile_options(app_models_x11_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(app_models_x11_tests PRIVATE test_paths app_lib test_support Qt6::Widgets Qt6::Test GTest::gtest)
parlowen_test_timeout(_timeout 120)
gtest_discover_tests(app_models_x11_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout} RUN_SERIAL TRUE)
