# The processor sizes its decoding threads by the physical core count.
target_link_libraries(quorvale_core PRIVATE platform_system)
# Folders under the user's data and cache folders are created private to the user.
target_link_libraries(quorvale_core PRIVATE platform_paths)
