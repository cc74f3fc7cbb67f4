# Model files are opened for reading only when they are regular files, as every other loader of
# outside files opens them.
target_link_libraries(quorvale_core PRIVATE platform_files)
