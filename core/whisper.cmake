# whisper.cpp and ggml, installed as static libraries into .deps/whisper by scripts/setup.
#
# ggml's own package config is used as is. whisper's config refers to a bin/ folder that a
# library-only install does not create and then stops with an error, so the `whisper` target
# is declared here the same way that config would declare it. All targets are made global so
# tools/, tests/ and bench/ can link `whisper` directly.
if(NOT TARGET whisper)
  find_package(Threads REQUIRED)
  find_package(ggml CONFIG REQUIRED)

  find_path(PARLOWEN_WHISPER_INCLUDE_DIR whisper.h
    HINTS "${PARLOWEN_DEPS_DIR}/whisper/include" REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  find_library(PARLOWEN_WHISPER_LIBRARY whisper
    HINTS "${PARLOWEN_DEPS_DIR}/whisper/lib" REQUIRED NO_CMAKE_FIND_ROOT_PATH)

  foreach(_ggml_target ggml::ggml ggml::ggml-base ggml::ggml-cpu ggml::all)
    if(TARGET ${_ggml_target})
      set_target_properties(${_ggml_target} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()

  # A static ggml leaves its system libraries to the final link; OpenMP is off in our build.
  # Plain flags rather than Threads::Threads: that target is local to this folder.
  set_property(TARGET ggml::ggml-base APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES ${CMAKE_THREAD_LIBS_INIT} ${CMAKE_DL_LIBS} m)
  set_property(TARGET ggml::ggml-base APPEND PROPERTY
    INTERFACE_INCLUDE_DIRECTORIES "${PARLOWEN_WHISPER_INCLUDE_DIR}")

  add_library(whisper STATIC IMPORTED GLOBAL)
  set_target_properties(whisper PROPERTIES
    IMPORTED_LOCATION "${PARLOWEN_WHISPER_LIBRARY}"
    IMPORTED_LINK_INTERFACE_LANGUAGES "CXX"
    INTERFACE_INCLUDE_DIRECTORIES "${PARLOWEN_WHISPER_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "ggml::ggml;ggml::ggml-base")
endif()

target_link_libraries(quorvale_core PUBLIC whisper)
