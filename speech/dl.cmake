# The optional native text normaliser is found among the process's own symbols.
target_link_libraries(sonaveil PUBLIC platform_dl)
