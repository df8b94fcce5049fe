# The configuration client against wireguard-go devices running in namespaces of the test's own.
if(TARGET vt_wgctrl)
  add_executable(test_netns_wgctrl
    ${CMAKE_CURRENT_LIST_DIR}/wgctrl_wireguard_go_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/wgctrl_netns_fixture.cpp)
  target_include_directories(test_netns_wgctrl PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  # designated initializers of the config records leave the other fields at their defaults
  target_compile_options(test_netns_wgctrl PRIVATE -Wno-missing-field-initializers)
  target_link_libraries(test_netns_wgctrl PRIVATE vt_wgctrl GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_netns_wgctrl DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS netns)
endif()
