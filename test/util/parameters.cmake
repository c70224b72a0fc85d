vexolan_add_test(util_parameters_tests
  SOURCES
    parameters_test.cpp
    command_line_options_test.cpp
  DEPS vexolan_util yaml-cpp)
# The tests read the generated field table.
add_dependencies(util_parameters_tests vexolan_codegen)
