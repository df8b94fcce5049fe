# The controller stand-in's topology mode (used by `make demo`), against fake nodes over real
# WebSockets on loopback; no namespace needed.
add_executable(test_demo_topology ${CMAKE_CURRENT_LIST_DIR}/demo_topology_test.cpp)
target_include_directories(test_demo_topology PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_demo_topology PRIVATE vt_devcontroller vt_rpc GTest::gtest GTest::gtest_main)
include(GoogleTest)
gtest_discover_tests(test_demo_topology DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
