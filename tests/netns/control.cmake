# The root-only control socket on a live gateway and client: capture and bundle, root and not.
# The gateway's bundle reads ufw's listing, and the gateway opens rules: hence the ufw lock.
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME e2e_control
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/control_e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller> $<TARGET_FILE:veltranectl>)
  set_tests_properties(e2e_control PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
endif()
