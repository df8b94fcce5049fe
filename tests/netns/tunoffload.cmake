# Bulk TCP and UDP through the TUN offloads of two of our devices and of ours against
# wireguard-go, with every byte checked (tun_offload_transfer.sh).
if(TARGET device_runner)
  add_test(NAME device_tun_offload_transfer
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tun_offload_transfer.sh $<TARGET_FILE:device_runner>
            ${CMAKE_CURRENT_LIST_DIR}/tun_offload_transfer.py)
  set_tests_properties(device_tun_offload_transfer PROPERTIES TIMEOUT 300 LABELS netns)
endif()

# The offloads against the running kernel in a private namespace of the test process.
if(TARGET vtwg)
  add_executable(test_netns_tun_offload ${CMAKE_CURRENT_LIST_DIR}/tun_offload_linux_test.cpp)
  target_link_libraries(test_netns_tun_offload PRIVATE vtwg GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_netns_tun_offload DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 60 LABELS netns)
endif()
