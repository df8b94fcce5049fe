# The packet trace in the running daemon: a handshake and a ping with wireguard-go, traced at the
# verbose level, in namespaces of the test's own.
if(TARGET veltraned)
  add_test(NAME packettrace_daemon
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/packettrace_daemon.sh $<TARGET_FILE:veltraned>)
  set_tests_properties(packettrace_daemon PROPERTIES TIMEOUT 90 LABELS netns)
endif()
