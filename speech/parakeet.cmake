# The Parakeet transcriber's model folders live under the user's data folder.
target_link_libraries(sonaveil PUBLIC platform_paths)
