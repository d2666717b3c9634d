add_executable(failure_tests
  "${CMAKE_CURRENT_LIST_DIR}/failure_test.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/quoted_test.cpp")
target_link_libraries(failure_tests PRIVATE torvik_harness GTest::gtest_main)
gtest_discover_tests(failure_tests)
