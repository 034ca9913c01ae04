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

# The application's symbols the dashboard module calls, made from the module
# (Tavro/dashboard/module): an executable that loads the module keeps and
# exports them, and its build fails if one is missing.
set(TAVRO_DASHBOARD_IMPORTS_LIST ${CMAKE_BINARY_DIR}/dashboard-imports.list)
set(TAVRO_DASHBOARD_IMPORTS_SCRIPT ${CMAKE_BINARY_DIR}/dashboard-imports.ld)
function(tavro_use_dashboard_imports target)
  add_dependencies(${target} tavro-dashboard-imports)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${TAVRO_DASHBOARD_IMPORTS_LIST}
                      ${TAVRO_DASHBOARD_IMPORTS_SCRIPT})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${TAVRO_DASHBOARD_IMPORTS_LIST}
               ${TAVRO_DASHBOARD_IMPORTS_SCRIPT})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
            -DSCRIPT=${TAVRO_DASHBOARD_IMPORTS_SCRIPT} -P ${CMAKE_SOURCE_DIR}/cmake/DashboardImports.cmake
    VERBATIM)
endfunction()

# A one-shot tool spends much of its run loading shared libraries: the C++
# runtime is linked in and libraries it never calls are not loaded.
function(tavro_one_shot_tool target)
  if(NOT TAVRO_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--as-needed -static-libstdc++ -static-libgcc)
  endif()
endfunction()
