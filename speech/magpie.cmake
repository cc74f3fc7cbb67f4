# The Magpie chunker splits sentences with the language layer's break rules.
target_link_libraries(sonaveil PRIVATE platform_language)
