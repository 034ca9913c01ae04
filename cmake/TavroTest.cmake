# tavro_tests(<name> LIBS ...): one GoogleTest executable of every *_test.cpp in
# the current folder; each test case becomes its own CTest test. Nothing is
# built while the folder has no tests.
function(tavro_tests name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TAVRO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    TAVRO_BIN_DIR="${TAVRO_BIN_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Listing the tests of a sanitized build can take long on a busy machine. A
  # test named ChildProcess is what a test runs in a copy of its own program:
  # it is no test of its own, and not listed.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_FILTER "-*.ChildProcess"
                       PROPERTIES ${props})
endfunction()
