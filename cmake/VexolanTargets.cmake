# Shared build settings for every library, test and benchmark of the project.
# Exact IEEE arithmetic: no fast-math, no contraction into FMA, no -march=native.
set(VEXOLAN_COMPILE_OPTIONS -Wall -Wextra -Wno-unused-parameter -ffp-contract=off)

# The checking build (scripts/test-sanitized.sh): AddressSanitizer,
# UndefinedBehaviorSanitizer with the float-to-int overflow check that gcc leaves
# out of its default set, and the standard library's own assertions. Every report
# stops the program. -O1 -g1 keep the build and the tests quick while reports
# still name files and lines.
option(VEXOLAN_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and libstdc++ assertions" OFF)
if(VEXOLAN_SANITIZE)
  set(VEXOLAN_SANITIZE_FLAGS -fsanitize=address,undefined -fsanitize=float-cast-overflow
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VEXOLAN_SANITIZE_FLAGS} -O1 -g1)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(${VEXOLAN_SANITIZE_FLAGS})
endif()

# One precompiled header of the heavy third-party headers, built once and reused by
# every library, test and benchmark (they all share the same compile options).
function(vexolan_precompiled_headers)
  # Written once: rewriting it at every configure would rebuild its object each time.
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/vexolan_pch.cpp)
    file(WRITE ${PROJECT_BINARY_DIR}/vexolan_pch.cpp "")
  endif()
  add_library(vexolan_pch STATIC ${PROJECT_BINARY_DIR}/vexolan_pch.cpp)
  target_compile_options(vexolan_pch PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(vexolan_pch PRIVATE Eigen3::Eigen opencv_core)
  target_precompile_headers(vexolan_pch PRIVATE
    <algorithm> <functional> <map> <memory> <string> <vector>
    <Eigen/Core> <Eigen/Dense> <Eigen/Geometry>
    <opencv2/core.hpp>)
endfunction()

function(vexolan_use_pch name)
  # Executables compile as position independent too, so that they can share the header.
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  if(TARGET vexolan_pch)
    target_precompile_headers(${name} REUSE_FROM vexolan_pch)
  endif()
endfunction()

# vexolan_library(name SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vexolan_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>)
  target_compile_options(${name} PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} Eigen3::Eigen opencv_core)
  vexolan_use_pch(${name})
endfunction()

# vexolan_add_test(name SOURCES ... [DEPS ...]): one GoogleTest executable registered with CTest.
function(vexolan_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VEXOLAN_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    Eigen3::Eigen opencv_core)
  vexolan_use_pch(${name})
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main
    Eigen3::Eigen opencv_core)
  vexolan_use_pch(${name})
endfunction()
