# The embedded WireGuard device on real TUNs and UDP in namespaces of the test's own: against the
# wg tool, wireguard-go and a second device of ours.
if(TARGET vt_daemon)
  # The device started the way the daemon starts it (main_wireguard).
  add_executable(device_runner ${CMAKE_CURRENT_LIST_DIR}/device_runner.cpp)
  target_link_libraries(device_runner PRIVATE vt_daemon)
  add_test(NAME device_interop
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/device_interop.sh $<TARGET_FILE:device_runner>)
  set_tests_properties(device_interop PROPERTIES TIMEOUT 120 LABELS netns)
endif()
