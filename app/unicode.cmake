# ICU for user-perceived characters (grapheme clusters).
find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(app_lib PRIVATE PkgConfig::APP_ICU)
