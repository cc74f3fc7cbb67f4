# The model hub client: HTTPS over platform_net, model folders under the XDG data folder.
target_link_libraries(sonaveil PUBLIC platform_net platform_paths)
