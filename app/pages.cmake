# ICU: user-perceived characters (grapheme clusters), and the History page's medium date and
# short time styles.
find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_PAGES_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(Qt6 REQUIRED COMPONENTS DBus)
target_link_libraries(app_lib PRIVATE PkgConfig::APP_PAGES_ICU PUBLIC platform_workspace)
