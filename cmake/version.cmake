# The daemon's version: release number, commit tag and build date-time, e.g. 0.1-1a2b3c4-202612151200.
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE VT_GIT_SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT VT_GIT_SHA)
  set(VT_GIT_SHA "nogit")
endif()
string(TIMESTAMP VT_BUILD_TIME "%Y%m%d%H%M")
set(VT_VERSION "${PROJECT_VERSION}-${VT_GIT_SHA}-${VT_BUILD_TIME}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)
