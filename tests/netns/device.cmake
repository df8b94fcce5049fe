# The embedded WireGuard device on real TUNs and UDP in namespaces of the test's own: against the
# wg tool, wireguard-go and a second device of ours.
if(TARGET vt_daemon)
  # The device started the way the daemon starts it (main_wireguard).
  add_executable(device_runner ${CMAKE_CURRENT_LIST_DIR}/device_runner.cpp)
  target_link_libraries(device_runner PRIVATE vt_daemon)
  add_test(NAME device_interop
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/device_interop.sh $<TARGET_FILE:device_runner>
            $<TARGET_FILE:veltraned>)
  set_tests_properties(device_interop PROPERTIES TIMEOUT 120 LABELS netns)
endif()

# The TUN, the bind, main_wireguard's helpers and the configuration client against our socket,
# in a private network namespace the test process makes for itself (unshare).
if(TARGET vt_daemon AND TARGET vt_wgctrl)
  add_executable(test_netns_device ${CMAKE_CURRENT_LIST_DIR}/device_linux_test.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/bind_offload_test.cpp)
  target_compile_options(test_netns_device PRIVATE -Wno-missing-field-initializers)
  target_link_libraries(test_netns_device PRIVATE vt_daemon vt_wgctrl GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_netns_device DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 LABELS netns)
endif()

# The device follows its interface into other network namespaces (sockets stay where it started).
if(TARGET device_runner)
  add_test(NAME device_netns_move
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/device_netns_move.sh $<TARGET_FILE:device_runner>)
  set_tests_properties(device_netns_move PROPERTIES TIMEOUT 180 LABELS netns)
endif()
