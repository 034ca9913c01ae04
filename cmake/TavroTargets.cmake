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

# The application's symbols an on-demand module (a MODULE library loaded by the
# executable when first needed: the dashboard, the collector client) calls,
# made from the module: an executable that loads the module keeps and exports
# them, and its build fails if one is missing. tavro_module_imports(<module>)
# beside the module's add_library; tavro_use_module_imports(<executable> <module>)
# for each executable that loads it.
function(tavro_module_imports module)
  set(list ${CMAKE_BINARY_DIR}/${module}-imports.list)
  set(script ${CMAKE_BINARY_DIR}/${module}-imports.ld)
  add_custom_command(
    OUTPUT ${list} ${script}
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${module}> -DNM=${CMAKE_NM}
            -DLIST=${list} -DSCRIPT=${script} -P ${CMAKE_SOURCE_DIR}/cmake/ModuleImports.cmake
    DEPENDS ${module} ${CMAKE_SOURCE_DIR}/cmake/ModuleImports.cmake
    VERBATIM)
  add_custom_target(${module}-imports DEPENDS ${list} ${script})
endfunction()
function(tavro_use_module_imports target module)
  set(list ${CMAKE_BINARY_DIR}/${module}-imports.list)
  set(script ${CMAKE_BINARY_DIR}/${module}-imports.ld)
  add_dependencies(${target} ${module}-imports)
  target_link_options(${target} PRIVATE -Wl,--dynamic-list=${list} ${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list} ${script})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${target}> -DNM=${CMAKE_NM}
            -DSCRIPT=${script} -DMODULE_NAME=${module} -P ${CMAKE_SOURCE_DIR}/cmake/ModuleImports.cmake
    VERBATIM)
endfunction()

# The C++ runtime linked in, and libraries the target never calls not loaded:
# a one-shot tool spends much of its run loading shared libraries, and only
# the parts of the runtime the daemon calls count in its resident size.
function(tavro_runtime_linked_in target)
  if(NOT TAVRO_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--as-needed -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# tavro_hot_code(<target> <list>): in optimised builds, the functions named in
# <list> (their sections, `.text.<mangled name>`, one a line) are placed
# together at the start of the target's code, before the rest. The kernel maps
# the pages around each page of code a program touches, so code that runs
# together, packed, keeps the pages mapped for it mostly code that runs. A name
# that matches no section (renamed, inlined, removed) is ignored.
# scripts/hot-code-list writes the list.
function(tavro_hot_code target list)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT EXISTS ${list})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} sections REGEX "^\\.text\\.[A-Za-z0-9_.$]+$")
  set(patterns "")
  foreach(section IN LISTS sections)
    # GCC's clones of a function (.constprop.0, .isra.0, .part.0) follow it.
    string(APPEND patterns "    *(${section} ${section}.*)\n")
  endforeach()
  # What always runs: the C runtime's start (plain .text), static
  # constructors and main; and the thunks that call a method through a second
  # base class (a few bytes each: all of them rather than a page around each);
  # std::string's members, which the optimiser copies here (an unoptimised
  # build calls the C++ library's).
  string(APPEND patterns "    *(.text .text.startup .text.startup.* .text._ZTh* .text._ZTv*)\n")
  string(APPEND patterns "    *(.text._ZNSt7__cxx1112basic_string*)\n")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-hot-code.ld)
  file(CONFIGURE OUTPUT ${script} CONTENT "SECTIONS\n{\n  .text.hot_code :\n  {\n${patterns}  }\n}\nINSERT BEFORE .text;\n" @ONLY)
  target_link_options(${target} PRIVATE LINKER:-T,${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
