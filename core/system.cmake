# The processor sizes its decoding threads by the physical core count.
target_link_libraries(quorvale_core PRIVATE platform_system)
