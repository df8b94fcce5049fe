# Two of our devices across a router whose far link is narrower than the tunnel (1280), first
# sending no ICMP, then sending it: full-size packets and a 100 MB download cross, outer IPv4
# leaves without DF, SYNs carry an MSS that fits, the learnt path MTU is listed and DF senders
# get Fragmentation Needed (pmtu_path.sh, packets checked with pmtu_capture.py).
if(TARGET device_runner)
  add_test(NAME device_pmtu_path
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/pmtu_path.sh $<TARGET_FILE:device_runner>
            ${CMAKE_CURRENT_LIST_DIR}/pmtu_capture.py)
  set_tests_properties(device_pmtu_path PROPERTIES TIMEOUT 300 LABELS netns)
endif()
