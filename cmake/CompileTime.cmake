# Compile-time choices made in one place for every target of the tree.
#
# Precompiled headers, chosen from what each target links:
# GoogleTest for test programs, Qt for the application and its tests, JSON and the standard
# library for everything with several translation units. A target compiled as one unit gains
# nothing from a precompiled header and is left alone.

function(parlowen_collect_targets dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    parlowen_collect_targets("${sub}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# True when target `t` can use the headers of `lib`: it links `lib` itself, or a library of ours
# that passes `lib` on to its users.
function(parlowen_links t lib out)
  parlowen_links_through(${t} LINK_LIBRARIES ${lib} result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(parlowen_links_through t property lib out)
  set(result FALSE)
  get_target_property(libs ${t} ${property})
  if(libs)
    foreach(l IN LISTS libs)
      if(l STREQUAL lib)
        set(result TRUE)
      elseif(TARGET ${l} AND NOT l MATCHES "::")
        get_target_property(imported ${l} IMPORTED)
        if(NOT imported)
          parlowen_links_through(${l} INTERFACE_LINK_LIBRARIES ${lib} inner)
          if(inner)
            set(result TRUE)
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Files that compile alone: they define file-local names that another file of their target
# defines too, or include system headers (X11) whose macros break the headers of the files
# after them. Paths are relative to the top of the tree.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/unity-alone.txt" PARLOWEN_UNITY_ALONE REGEX "^[^#]")

function(parlowen_compile_alone t)
  get_target_property(sources ${t} SOURCES)
  get_target_property(dir ${t} SOURCE_DIR)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE rel)
    if(rel IN_LIST PARLOWEN_UNITY_ALONE)
      set_source_files_properties("${path}" TARGET_DIRECTORY ${t}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Test programs: optimised lightly, with line tables for the debugger and sanitizer reports
# rather than full debug information. Their own code is a sequence of checks that runs once,
# so full optimisation and variable locations cost far more to compile than they give; the
# libraries under test keep the build type's flags.
function(parlowen_test_program_flags t)
  parlowen_links(${t} GTest::gtest gtest)
  parlowen_links(${t} GTest::gtest_main gtest_main)
  parlowen_links(${t} GTest::gmock gmock)
  get_target_property(type ${t} TYPE)
  if(PARLOWEN_LIGHT_TEST_PROGRAMS AND (gtest OR gtest_main OR gmock) AND type STREQUAL "EXECUTABLE"
     AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${t} PRIVATE -O1 -g1)
  endif()
endfunction()

function(parlowen_apply_compile_time_choices)
  parlowen_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY)$")
      continue()
    endif()
    if(PARLOWEN_UNITY_BUILD)
      parlowen_compile_alone(${t})
    endif()
    parlowen_test_program_flags(${t})
    # Benchmarks are read by their printout, not in a debugger: without the libraries' debug
    # information each is a fraction of the size.
    get_target_property(dir ${t} SOURCE_DIR)
    if(type STREQUAL "EXECUTABLE" AND dir MATCHES "/bench(/|$)")
      target_link_options(${t} PRIVATE -Wl,--strip-debug)
    endif()
    if(NOT PARLOWEN_PRECOMPILED_HEADERS)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    set(units ${count})
    if(PARLOWEN_UNITY_BUILD)
      math(EXPR units "(${count} + ${CMAKE_UNITY_BUILD_BATCH_SIZE} - 1) / ${CMAKE_UNITY_BUILD_BATCH_SIZE}")
    endif()
    if(units LESS 2)
      continue()
    endif()
    set(headers <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
      <mutex> <optional> <string> <string_view> <thread> <unordered_map> <vector>)
    parlowen_links(${t} nlohmann_json::nlohmann_json json)
    if(json)
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    parlowen_links(${t} GTest::gtest gtest)
    parlowen_links(${t} GTest::gtest_main gtest_main)
    parlowen_links(${t} GTest::gmock gmock)
    if(gtest OR gtest_main OR gmock)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    if(gmock)
      list(APPEND headers <gmock/gmock.h>)
    endif()
    parlowen_links(${t} Qt6::Widgets widgets)
    parlowen_links(${t} Qt6::Core qtcore)
    if(qtcore)
      list(APPEND headers <QObject> <QString> <QStringList> <QTimer> <QVariant> <QPointer>)
    endif()
    if(widgets)
      list(APPEND headers <QApplication> <QWidget> <QLabel> <QPushButton> <QBoxLayout>
        <QPainter> <QImage> <QFont> <QColor> <QPalette>)
    endif()
    target_precompile_headers(${t} PRIVATE ${headers})
  endforeach()
endfunction()
