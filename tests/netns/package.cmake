# The Debian package: built with cpack from this build tree, checked with lintian, installed,
# its daemon run against the stand-in, then removed and purged. dpkg's database and the files
# the package owns are host-wide, so it runs alone among the tests that touch them.
if(TARGET veltraned AND TARGET veltranectl)
  add_test(NAME package_install
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package.sh ${CMAKE_BINARY_DIR}
            $<TARGET_FILE:veltrane-devcontroller>)
  set_tests_properties(package_install PROPERTIES TIMEOUT 300 LABELS netns SKIP_RETURN_CODE 77
                       RESOURCE_LOCK "dpkg;veltrane_state")
endif()
