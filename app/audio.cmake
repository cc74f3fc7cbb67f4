# The recorder, debug log and support folders use our audio, settings and paths layers.
target_link_libraries(app_lib PUBLIC platform_audio platform_settings platform_paths)
target_compile_definitions(app_lib PRIVATE PARLOWEN_VERSION_STRING="${PROJECT_VERSION}")
if(PARLOWEN_BUILD_NUMBER)
  target_compile_definitions(app_lib PRIVATE PARLOWEN_BUILD_STRING="${PARLOWEN_BUILD_NUMBER}")
endif()
