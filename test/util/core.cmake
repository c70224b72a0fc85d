vexolan_add_test(util_core_tests
  SOURCES
    allocator_test.cpp
    bitmap_test.cpp
  DEPS vexolan_util vexolan_test_support)
