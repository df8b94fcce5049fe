# End to end: two veltraned and the controller stand-in on the demo's network of namespaces,
# with ufw enabled in the gateway's namespace (hence the ufw lock: /etc/ufw is shared).
# The stand-in (tools/devcontroller) is added after this directory; the generator expression
# finds it all the same.
if(TARGET veltraned)
  add_test(NAME e2e_tunnels
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller>)
  set_tests_properties(e2e_tunnels PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
endif()
