# Synthetic Cohere models (in memory and written to disk) shared by the recogniser's tests.
target_sources(speech_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/llm_asr/support/SyntheticCohere.cpp")
