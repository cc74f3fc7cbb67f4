# Synthetic CTC models (in memory and written to disk) shared by the keyword-spotting tests.
target_sources(speech_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/vocabulary/support/SyntheticCtc.cpp")
target_link_libraries(speech_tests PRIVATE platform_ml_testing)
