# Synthetic Qwen3 models and the sparse embedding table shared by the recogniser's tests.
target_sources(speech_tests PRIVATE
  "${CMAKE_CURRENT_SOURCE_DIR}/llm_asr/qwen3/support/SyntheticQwen3.cpp")
target_link_libraries(speech_tests PRIVATE platform_ml_testing)
