# The store tests set up rows through SQLite directly.
target_link_libraries(core_tests PRIVATE sqlite3)
