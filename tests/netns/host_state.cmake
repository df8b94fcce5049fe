# The node puts back what other programs remove of its host state: the demo's network with ufw
# in the gateway's namespace (hence the ufw lock: /etc/ufw is shared).
if(TARGET veltraned)
  add_test(NAME host_state_repair
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/host_state.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller>)
  set_tests_properties(host_state_repair PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
endif()
