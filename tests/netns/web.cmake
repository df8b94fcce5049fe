# The loopback API, veltranectl, /metrics and the pages on a live gateway and client.
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME e2e_web
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/web_e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller> $<TARGET_FILE:veltranectl>)
  set_tests_properties(e2e_web PROPERTIES TIMEOUT 300 LABELS netns)
endif()

# veltranectl explain on a live gateway and client (ufw enabled in the gateway's namespace).
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME e2e_explain
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/explain_e2e.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller> $<TARGET_FILE:veltranectl>)
  set_tests_properties(e2e_explain PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
endif()
