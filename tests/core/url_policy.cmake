# The address policy test hands the per-request check readings of its own (platform_net's type).
target_link_libraries(core_tests PRIVATE platform_net)
