# The recorder, log and folder tests use the shared test helpers (temporary folders).
if(TARGET app_tests)
  target_link_libraries(app_tests PRIVATE test_support)
endif()
