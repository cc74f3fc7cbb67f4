# The recorder, debug log and support folders use our audio, settings and paths layers.
target_link_libraries(app_lib PUBLIC platform_audio platform_settings platform_paths)
target_compile_definitions(app_lib PRIVATE PARLOWEN_VERSION_STRING="${PROJECT_VERSION}")
# The build number (PARLOWEN_BUILD_NUMBER, else the git commit) lives in one generated file,
# refreshed at every build and rewritten only when it changes: nothing else recompiles.
set(_build_number_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/BuildNumber.cpp")
add_custom_target(parlowen_build_number
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT=${_build_number_cpp}"
    "-DBUILD_NUMBER=${PARLOWEN_BUILD_NUMBER}" -P "${PROJECT_SOURCE_DIR}/scripts/build-number.cmake"
  BYPRODUCTS "${_build_number_cpp}"
  COMMENT "Build number"
  VERBATIM)
target_sources(app_lib PRIVATE "${_build_number_cpp}")
add_dependencies(app_lib parlowen_build_number)
