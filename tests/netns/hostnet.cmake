# Host network tests: rtnetlink against the kernel and the real ufw, each inside a namespace
# the test makes and removes. The ufw tests share /etc/ufw with the host, so they hold a lock.
include(GoogleTest)
foreach(kind netlink ufw)
  add_executable(test_netns_hostnet_${kind} ${CMAKE_CURRENT_LIST_DIR}/hostnet_${kind}_test.cpp)
  target_include_directories(test_netns_hostnet_${kind} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_netns_hostnet_${kind} PRIVATE vt_hostnet Boost::json GTest::gtest
                        GTest::gmock GTest::gtest_main)
endforeach()
gtest_discover_tests(test_netns_hostnet_netlink DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300 LABELS netns)
gtest_discover_tests(test_netns_hostnet_ufw DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
