# The text action: language identification, translation and access to other applications'
# focused fields.
target_link_libraries(app_lib PUBLIC platform_language platform_translation
  platform_accessibility platform_workspace)
