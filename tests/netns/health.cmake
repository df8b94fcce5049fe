# Probes and the probe responder over veth pairs in namespaces the test makes and removes, and
# through a tunnel of our own embedded device (device_runner) against wireguard-go.
if(TARGET vt_health)
  add_executable(test_netns_health ${CMAKE_CURRENT_LIST_DIR}/health_probe_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/health_tunnel_test.cpp)
  target_include_directories(test_netns_health PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_netns_health PRIVATE vt_health vt_hostnet Boost::json GTest::gtest GTest::gtest_main)
  if(TARGET device_runner)
    add_dependencies(test_netns_health device_runner)
    target_compile_definitions(test_netns_health PRIVATE VT_DEVICE_RUNNER="$<TARGET_FILE:device_runner>")
  endif()
  include(GoogleTest)
  gtest_discover_tests(test_netns_health DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS netns)
endif()
