# The shared regular-expression wrapper is private to the library; its test reaches it here.
target_include_directories(speech_tests PRIVATE "${PROJECT_SOURCE_DIR}/speech")
