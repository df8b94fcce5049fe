# Local callers, a hostile controller and what leaks into children, against live daemons on the
# demo's network. ufw runs in the gateway's namespace on a copy of its files (/etc/netns), so the
# host's firewall is never touched; the test adds and removes a user and a group of its own.
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME e2e_security
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/security_e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller> $<TARGET_FILE:veltranectl>)
  set_tests_properties(e2e_security PROPERTIES TIMEOUT 300 LABELS netns)
endif()
