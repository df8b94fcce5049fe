# A controller outage with an outage grace: the tunnel carries on, a restarted client comes back
# from its saved state, the grace runs out, a foreign saved state is refused. ufw is enabled in
# the gateway's namespace (hence the ufw lock: /etc/ufw is shared).
if(TARGET veltraned)
  add_test(NAME outage_grace
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/outage_grace.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller>)
  set_tests_properties(outage_grace PROPERTIES TIMEOUT 400 LABELS netns RESOURCE_LOCK ufw)
endif()
