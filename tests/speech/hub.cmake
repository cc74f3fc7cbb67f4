# The hub tests run a loopback HTTPS server (Python) and serve tiny compiled models.
find_package(nlohmann_json 3 REQUIRED)
target_link_libraries(speech_tests PRIVATE platform_ml_testing nlohmann_json::nlohmann_json https_test_server)
target_include_directories(speech_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
