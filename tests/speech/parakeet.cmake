# Synthetic Parakeet models (in memory and written to disk) shared by the transcriber's tests.
target_sources(speech_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/asr/support/SyntheticParakeet.cpp")
target_link_libraries(speech_tests PRIVATE platform_ml_testing)
