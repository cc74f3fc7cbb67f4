# The model downloader against a loopback HTTPS server, in its own executable: it installs log
# forwarding at the most detailed level to read the downloader's records. It serves tiny models
# from the test model writer.
add_executable(core_downloader_tests "${CMAKE_CURRENT_SOURCE_DIR}/downloader/downloader_test.cpp")
target_include_directories(core_downloader_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}"
  "${PROJECT_SOURCE_DIR}/core/src")
target_compile_options(core_downloader_tests PRIVATE ${PARLOWEN_WARNINGS})
target_link_libraries(core_downloader_tests PRIVATE quorvale_core https_test_server GTest::gtest_main
  test_model_writer)
gtest_discover_tests(core_downloader_tests DISCOVERY_TIMEOUT 60)
