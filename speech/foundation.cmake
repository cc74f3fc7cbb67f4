# The foundation's link dependencies: vector routines, host facts, ICU for grapheme clusters,
# regular expressions and number spell-out,
# nlohmann-json, read with a bound on nesting, for the keyed records of recognition results.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SONAVEIL_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(sonaveil
  PUBLIC platform_accel platform_system Threads::Threads
  PRIVATE PkgConfig::SONAVEIL_ICU nlohmann_json::nlohmann_json platform_json)
