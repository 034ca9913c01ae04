# Test peers, copied into a temporary installation under the installed names so
# the two sides can check each other. Built for the tests and the stress benchmark.
if(NOT TARGET tavro-helper-testclient)
  add_executable(tavro-helper-testclient ${CMAKE_CURRENT_LIST_DIR}/testclient.cpp)
  target_link_libraries(tavro-helper-testclient PRIVATE tavro_engine tavro_helper_protocol)
  target_include_directories(tavro-helper-testclient PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(tavro-helper-testclient PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_executable(tavro-helper-testdaemon ${CMAKE_CURRENT_LIST_DIR}/testdaemon.cpp)
  target_link_libraries(tavro-helper-testdaemon PRIVATE tavro_helper_daemon)
  tavro_runtime_linked_in(tavro-helper-testdaemon)  # as the daemon is
  target_include_directories(tavro-helper-testdaemon PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(tavro-helper-testdaemon PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
