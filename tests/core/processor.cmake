# The processor tests stand in for single whisper.cpp entry points through the core's private
# call table, and compare the thread count with the platform's core count.
target_include_directories(core_tests PRIVATE "${PROJECT_SOURCE_DIR}/core/src")
target_link_libraries(core_tests PRIVATE platform_system)
