# The WireGuard configuration of the peer table against real wireguard-go devices, each in a
# namespace the test makes and removes (the namespace fixture is the wgctrl tests' own).
if(TARGET vt_tunnels)
  add_executable(test_netns_tunnels
    ${CMAKE_CURRENT_LIST_DIR}/tunnels_wireguard_go_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wgctrl_netns_fixture.cpp)
  target_include_directories(test_netns_tunnels PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_netns_tunnels PRIVATE vt_tunnels GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_netns_tunnels DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS netns)
endif()
