# Our device follows its interface's MTU at run time: at 9000 and 34736, set after start, full-size
# DF pings and 100 MB TCP transfers cross between two of ours and between ours and wireguard-go;
# packets too big for a device whose MTU went back down are counted (device_mtu_runtime.sh).
if(TARGET device_runner)
  add_test(NAME device_mtu_runtime
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/device_mtu_runtime.sh $<TARGET_FILE:device_runner>
            ${CMAKE_CURRENT_LIST_DIR}/tcp_transfer.py)
  set_tests_properties(device_mtu_runtime PROPERTIES TIMEOUT 300 LABELS netns)
endif()
