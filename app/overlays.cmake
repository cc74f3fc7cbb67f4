# The notch overlays (recording level, prompt menu) live in ui/overlays and run in the panel of
# platform/notch.
file(GLOB PARLOWEN_OVERLAY_SOURCES CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/ui/overlays/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/ui/overlays/*.hpp")
get_target_property(_app_sources app_lib SOURCES)
list(REMOVE_ITEM PARLOWEN_OVERLAY_SOURCES ${_app_sources})
target_sources(app_lib PRIVATE ${PARLOWEN_OVERLAY_SOURCES})
target_include_directories(app_lib PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/ui/overlays")
target_link_libraries(app_lib PUBLIC platform_notch)
# The application's other desktop layers: tray and icons come with platform_ui.
target_link_libraries(app_lib PUBLIC platform_update platform_workspace platform_system)
