# A gateway killed with SIGKILL and started again removes the ufw rules it left behind.
# ufw's files in /etc/ufw are shared by every namespace, hence the ufw lock.
if(TARGET veltraned)
  add_test(NAME crash_cleanup
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/crash_cleanup.sh $<TARGET_FILE:veltraned>
            $<TARGET_FILE:veltrane-devcontroller>)
  set_tests_properties(crash_cleanup PROPERTIES TIMEOUT 300 LABELS netns RESOURCE_LOCK ufw)
endif()
