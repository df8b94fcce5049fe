# Bulk TCP and UDP through the TUN offloads of two of our devices and of ours against
# wireguard-go, with every byte checked (tun_offload_transfer.sh).
if(TARGET device_runner)
  add_test(NAME device_tun_offload_transfer
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tun_offload_transfer.sh $<TARGET_FILE:device_runner>
            ${CMAKE_CURRENT_LIST_DIR}/tun_offload_transfer.py)
  set_tests_properties(device_tun_offload_transfer PROPERTIES TIMEOUT 300 LABELS netns)
endif()
