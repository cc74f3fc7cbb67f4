# Tests that load tiny Whisper models through whisper.cpp.
target_link_libraries(core_tests PRIVATE test_support)

# The model tool's command line: a written file, and usage errors for a bad option.
add_test(NAME make_test_model.writes_model
  COMMAND make-test-model --end-of-text "${CMAKE_CURRENT_BINARY_DIR}/make-test-model-cli.bin")
add_test(NAME make_test_model.rejects_bad_option COMMAND make-test-model --heads x out.bin)
set_tests_properties(make_test_model.rejects_bad_option
  PROPERTIES PASS_REGULAR_EXPRESSION "--heads needs a whole number")
add_test(NAME make_test_model.rejects_unknown_weight_type COMMAND make-test-model --type q7 out.bin)
set_tests_properties(make_test_model.rejects_unknown_weight_type
  PROPERTIES PASS_REGULAR_EXPRESSION "--type needs one of the listed weight types")
