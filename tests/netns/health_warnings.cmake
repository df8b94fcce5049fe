# The node's health warnings raised by real causes on a live gateway and client, read back
# through veltranectl health, /api/health, /metrics, the status page and STATUS= (ufw is enabled
# in the gateway's namespace, hence the ufw lock: /etc/ufw is shared).
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME e2e_health_warnings
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/health_e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller> $<TARGET_FILE:veltranectl>)
  set_tests_properties(e2e_health_warnings PROPERTIES TIMEOUT 600 LABELS netns RESOURCE_LOCK ufw)
endif()
