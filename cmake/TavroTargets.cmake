# tavro_library(<name> LIBS ...): a static library of every *.cpp in the
# current folder (not its subfolders). Sources are globbed so work in parallel
# folders never conflicts over lists of files.
function(tavro_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
    target_compile_definitions(${name} PUBLIC TAVRO_BIN_DIR_BUILD="${TAVRO_BIN_DIR}")
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
