# A stand-in native text normaliser the tests load into the process at run time.
add_library(fake_text_normalizer SHARED
  "${CMAKE_CURRENT_SOURCE_DIR}/vocabulary/ctc/support/fake_text_normalizer.c")
target_include_directories(fake_text_normalizer PRIVATE "${PROJECT_SOURCE_DIR}/speech/include")
add_dependencies(speech_tests fake_text_normalizer)
# On the one test file that loads it (which then compiles on its own), so the rest of the
# speech tests do not depend on where the build lies.
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/vocabulary/ctc/TextNormalizer_test.cpp"
  PROPERTIES COMPILE_DEFINITIONS "FAKE_TEXT_NORMALIZER_PATH=\"$<TARGET_FILE:fake_text_normalizer>\"")
