# Log forwarding is installed once per process, so each minimum level gets its own executable.
foreach(level info trace)
  add_executable(core_logging_${level}_tests "${CMAKE_CURRENT_SOURCE_DIR}/logging/${level}_level_test.cpp")
  target_include_directories(core_logging_${level}_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  # Tiny Whisper models for the records of whisper.cpp itself.
  target_link_libraries(core_logging_${level}_tests PRIVATE test_support)
  target_compile_options(core_logging_${level}_tests PRIVATE ${PARLOWEN_WARNINGS})
  target_link_libraries(core_logging_${level}_tests PRIVATE quorvale_core GTest::gtest_main)
  gtest_discover_tests(core_logging_${level}_tests DISCOVERY_TIMEOUT 60)
endforeach()
