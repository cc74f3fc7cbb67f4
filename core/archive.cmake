# Encoder archives are ZIP files, read with libarchive.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(quorvale_core PRIVATE PkgConfig::LIBARCHIVE)
