# The Parakeet engine tests write synthetic model sets with the transcriber tests' helpers.
if(TARGET app_tests)
  target_sources(app_tests PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/../speech/asr/support/SyntheticParakeet.cpp")
  target_include_directories(app_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/../speech")
  target_link_libraries(app_tests PRIVATE platform_ml_testing)
endif()
