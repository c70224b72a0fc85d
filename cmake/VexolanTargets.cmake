# Shared build settings for every library, test and benchmark of the project.
# Exact IEEE arithmetic: no fast-math, no contraction into FMA, no -march=native.
set(VEXOLAN_COMPILE_OPTIONS -Wall -Wextra -Wno-unused-parameter -ffp-contract=off)

# vexolan_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vexolan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_compile_options(${name} PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vexolan_add_test(name SOURCES ... [DEPS ...]): one GoogleTest executable registered with CTest.
function(vexolan_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VEXOLAN_TEST_DATA=${PROJECT_SOURCE_DIR}/test/data")
endfunction()

# vexolan_add_benchmark(name SOURCES ... [DEPS ...]): a Google Benchmark executable, not a test.
function(vexolan_add_benchmark name)
  if(NOT VEXOLAN_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
