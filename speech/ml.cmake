# The model runtime layer under every model call of the speech library.
target_link_libraries(sonaveil PUBLIC platform_ml)
