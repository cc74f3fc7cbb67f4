# A stand-in native text normaliser the tests load into the process at run time.
add_library(fake_text_normalizer SHARED
  "${CMAKE_CURRENT_SOURCE_DIR}/vocabulary/ctc/support/fake_text_normalizer.c")
target_include_directories(fake_text_normalizer PRIVATE "${PROJECT_SOURCE_DIR}/speech/include")
add_dependencies(speech_tests fake_text_normalizer)
target_compile_definitions(speech_tests PRIVATE
  FAKE_TEXT_NORMALIZER_PATH="$<TARGET_FILE:fake_text_normalizer>")
