# The Parakeet engine transcribes with the speech library's transcriber and model set.
target_link_libraries(app_lib PUBLIC sonaveil)
