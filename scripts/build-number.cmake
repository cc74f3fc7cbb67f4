# Writes the build number into one generated source file, run at every build (cmake -P).
# The number is PARLOWEN_BUILD_NUMBER when given, else the git commit of the source tree
# ("-dirty" when it has changes), else empty. The file is rewritten only when the number
# changes, so an unchanged tree recompiles nothing.
#   -DSOURCE_DIR=<tree> -DOUTPUT=<file.cpp> [-DBUILD_NUMBER=<text>]
set(number "${BUILD_NUMBER}")
if(number STREQUAL "")
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
      OUTPUT_VARIABLE number OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    if(failed)
      set(number "")
    else()
      execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes ERROR_QUIET)
      if(NOT changes STREQUAL "")
        string(APPEND number "-dirty")
      endif()
    endif()
  endif()
endif()
# Only letters, digits, '.', '-', '+' and '_' reach the C++ string.
string(REGEX REPLACE "[^A-Za-z0-9.+_-]" "" number "${number}")
set(content "// Generated at build time by scripts/build-number.cmake.\nnamespace parlowen {\nconst char* buildNumber();\nconst char* buildNumber() { return \"${number}\"; }\n}  // namespace parlowen\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
