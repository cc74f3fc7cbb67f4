# The store tests set up rows through SQLite directly.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORE_TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(core_tests PRIVATE PkgConfig::CORE_TEST_SQLITE3)
