# SQLite with its recovery extension, built from Debian's source into .deps/sqlite as one static
# library by scripts/setup (scripts/setup-sqlite). It stands in for the system's libsqlite3
# everywhere: the target is global, so tests/, bench/ and fuzz/ link and include this one, and
# its folder is searched before the system's headers.
if(NOT TARGET sqlite3)
  find_package(Threads REQUIRED)
  find_path(PARLOWEN_SQLITE_INCLUDE_DIR sqlite3recover.h
    PATHS "${PARLOWEN_DEPS_DIR}/sqlite/include" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_library(PARLOWEN_SQLITE_LIBRARY sqlite3-recover
    PATHS "${PARLOWEN_DEPS_DIR}/sqlite/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT PARLOWEN_SQLITE_INCLUDE_DIR OR NOT PARLOWEN_SQLITE_LIBRARY)
    message(FATAL_ERROR "SQLite is not built in ${PARLOWEN_DEPS_DIR}/sqlite: run scripts/setup")
  endif()

  add_library(sqlite3 STATIC IMPORTED GLOBAL)
  # The math functions, threads and extension loading Debian's build has need libm, pthreads and
  # libdl at the final link. Plain flags rather than Threads::Threads: that target is local to
  # this folder.
  set_target_properties(sqlite3 PROPERTIES
    IMPORTED_LOCATION "${PARLOWEN_SQLITE_LIBRARY}"
    IMPORTED_LINK_INTERFACE_LANGUAGES "C"
    INTERFACE_INCLUDE_DIRECTORIES "${PARLOWEN_SQLITE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${CMAKE_THREAD_LIBS_INIT};${CMAKE_DL_LIBS};m")
endif()

target_link_libraries(quorvale_core PRIVATE sqlite3)
