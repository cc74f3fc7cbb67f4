# Global hotkeys and typing run on the keyboard input layer.
target_link_libraries(app_lib PUBLIC platform_input)
