# The Whisper model catalogue is compiled into the library: models.toml becomes a byte array
# in a generated header, rewritten only when the text changes.
set(_catalogue_src "${CMAKE_CURRENT_SOURCE_DIR}/src/models/models.toml")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_catalogue_src}")
file(READ "${_catalogue_src}" _catalogue_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _catalogue_bytes "${_catalogue_hex}")
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/models_toml.hpp" CONTENT
"#pragma once
// Generated from core/src/models/models.toml; do not edit.
namespace quorvale::core {
namespace {
constexpr char kModelsToml[] = {@_catalogue_bytes@};
}
}  // namespace quorvale::core
" @ONLY)
target_include_directories(quorvale_core PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")

find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
target_link_libraries(quorvale_core PRIVATE PkgConfig::TOMLPLUSPLUS)
