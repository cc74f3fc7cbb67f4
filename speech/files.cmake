# Read-only file mappings (the Qwen3 embedding table is used in place).
target_link_libraries(sonaveil PUBLIC platform_files)
