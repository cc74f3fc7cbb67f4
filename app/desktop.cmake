# Installing the application: the program, its desktop entry and its icon.
include(GNUInstallDirs)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/shell/parlowen.desktop"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
install(FILES "${PROJECT_SOURCE_DIR}/platform/ui/icons/parlowen.png"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps")

# The program target is made after the area files are read: install it once the folder is done.
function(parlowen_install_program)
  if(TARGET parlowen)
    install(TARGETS parlowen RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  endif()
endfunction()
cmake_language(DEFER CALL parlowen_install_program)
