# vt_module(NAME [DEPS targets...]): a static library vt_NAME from src/NAME/*.cpp.
# Headers are included from src/ as "NAME/header.h".
function(vt_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(vt_${name} STATIC ${srcs})
  target_include_directories(vt_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(vt_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  # Off the data plane (libvtwg, built on its own) code size matters more than speed: most of
  # this is template-heavy JSON, WebSocket and configuration code that runs now and then, and
  # its pages count towards the idle daemon's resident size.
  target_compile_options(vt_${name} PRIVATE -Os)
endfunction()

# vt_tests(NAME [LIBS targets...] [PROPERTIES ...]): a GoogleTest binary test_NAME from
# tests/NAME/*.cpp, each test registered with ctest.
function(vt_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
