# Model downloads through the Models view model from loopback servers: the Whisper host over
# HTTPS and the model hub.
if(TARGET app_tests)
  find_package(nlohmann_json REQUIRED)
  target_link_libraries(app_tests PRIVATE https_test_server nlohmann_json::nlohmann_json)
endif()
