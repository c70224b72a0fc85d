vexolan_add_test(util_core_tests
  SOURCES
    allocator_test.cpp
    bitmap_test.cpp
    thread_pool_test.cpp
    thread_failure_test.cpp
    timing_statistics_test.cpp
    pose_test.cpp
    quaternion_math_test.cpp
    closest_yaw_rotation_test.cpp
    rate_estimator_test.cpp
    color_array_test.cpp
    gnss_converter_test.cpp
    format_test.cpp
    time_test.cpp
    chi_square_test.cpp
    image_remap_test.cpp
  DEPS vexolan_util vexolan_test_support opencv_imgproc)
vexolan_add_benchmark(util_core_bench
  SOURCES
    core_bench.cpp
  DEPS vexolan_util)
