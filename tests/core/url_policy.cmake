# The address policy test hands the per-request check readings of its own (platform_net's type)
# and sets the process locale with the shared test helper.
target_link_libraries(core_tests PRIVATE platform_net)
target_include_directories(core_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
