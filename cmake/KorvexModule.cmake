# A module is one folder of sources compiled once as an OBJECT library.
# Its *_test.cpp files form one test executable that links the module and
# every module it depends on, so a broken neighbour never blocks a test.
# Final libraries are assembled from the objects of a module closure.
#
# A module sees only its own folder and those of the modules in DEPS (and
# theirs), plus the folders in INCLUDES: each folder is reached through a
# link of its own under the build tree, so including an undeclared module's
# header fails to compile. Modules are declared after their DEPS.

function(korvex_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;LIBS;TEST_LIBS;INCLUDES" ${ARGN})
  foreach(d IN LISTS M_DEPS)
    get_property(known GLOBAL PROPERTY KX_INCLUDES_${d} SET)
    if(NOT known)
      message(FATAL_ERROR "module ${name}: dependency '${d}' is not a module declared before it")
    endif()
  endforeach()
  # "<folder>/x.hpp" resolves through <build>/module-include/<name>/<folder>.
  get_filename_component(folder ${M_DIR} NAME)
  set(own_root ${PROJECT_BINARY_DIR}/module-include/${name})
  file(MAKE_DIRECTORY ${own_root})
  file(CREATE_LINK ${M_DIR} ${own_root}/${folder} SYMBOLIC)
  set(includes ${own_root} ${M_INCLUDES})
  foreach(d IN LISTS M_DEPS)
    get_property(di GLOBAL PROPERTY KX_INCLUDES_${d})
    list(APPEND includes ${di})
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set_property(GLOBAL PROPERTY KX_INCLUDES_${name} ${includes})

  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${M_DIR}/*.cpp ${M_DIR}/*.c)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(NOT sources)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kx_${name}_empty.cpp "// empty module\n")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/kx_${name}_empty.cpp)
  endif()
  add_library(kx_${name} OBJECT ${sources})
  target_include_directories(kx_${name} PUBLIC ${includes})
  # closure of modules and external libraries
  set(closure kx_${name})
  set(libs ${M_LIBS})
  foreach(d IN LISTS M_DEPS)
    get_property(dc GLOBAL PROPERTY KX_CLOSURE_${d})
    get_property(dl GLOBAL PROPERTY KX_LIBS_${d})
    list(APPEND closure ${dc})
    list(APPEND libs ${dl})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  list(REMOVE_DUPLICATES libs)
  set_property(GLOBAL PROPERTY KX_CLOSURE_${name} ${closure})
  set_property(GLOBAL PROPERTY KX_LIBS_${name} ${libs})
  target_link_libraries(kx_${name} PUBLIC ${libs})
  foreach(d IN LISTS M_DEPS)
    add_dependencies(kx_${name} kx_${d})
  endforeach()

  if(tests AND KORVEX_BUILD_TESTS)
    set(objs "")
    foreach(c IN LISTS closure)
      list(APPEND objs $<TARGET_OBJECTS:${c}>)
    endforeach()
    add_executable(kx_${name}_tests ${tests} ${objs})
    target_include_directories(kx_${name}_tests PRIVATE ${M_DIR})
    target_link_libraries(kx_${name}_tests PRIVATE kx_${name} ${libs} ${M_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(kx_${name}_tests PRIVATE
        KORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KORVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(kx_${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${name})
  endif()
endfunction()

# Objects of the closures of the given modules, for assembling a library.
function(korvex_closure_objects out_objs out_libs)
  set(closure "")
  set(libs "")
  foreach(m IN LISTS ARGN)
    get_property(c GLOBAL PROPERTY KX_CLOSURE_${m})
    get_property(l GLOBAL PROPERTY KX_LIBS_${m})
    list(APPEND closure ${c})
    list(APPEND libs ${l})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  list(REMOVE_DUPLICATES libs)
  set(objs "")
  foreach(c IN LISTS closure)
    list(APPEND objs $<TARGET_OBJECTS:${c}>)
  endforeach()
  set(${out_objs} ${objs} PARENT_SCOPE)
  set(${out_libs} ${libs} PARENT_SCOPE)
endfunction()

# Include folders of the given modules and of everything they depend on, for
# a program built from their closure objects.
function(korvex_closure_includes out)
  set(includes "")
  foreach(m IN LISTS ARGN)
    get_property(i GLOBAL PROPERTY KX_INCLUDES_${m})
    list(APPEND includes ${i})
  endforeach()
  list(REMOVE_DUPLICATES includes)
  set(${out} ${includes} PARENT_SCOPE)
endfunction()

# A test that a module's include path does (VISIBLE) or does not (HIDDEN)
# reach a header: the header alone is compiled with the module's flags.
function(korvex_include_check module header expect)
  string(MAKE_C_IDENTIFIER "${module}_${header}" id)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/include_checks/${id}.cpp)
  file(CONFIGURE OUTPUT ${probe} CONTENT "#include \"${header}\"\n")
  add_test(NAME include_${id}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
                   "-I$<JOIN:$<TARGET_PROPERTY:kx_${module},INCLUDE_DIRECTORIES>,;-I>" ${probe}
           COMMAND_EXPAND_LISTS)
  set_tests_properties(include_${id} PROPERTIES LABELS layering)
  if(expect STREQUAL "HIDDEN")
    string(REPLACE "." "\\." h "${header}")
    set_tests_properties(include_${id} PROPERTIES
        PASS_REGULAR_EXPRESSION "${h}: No such file|'${h}' file not found")
  elseif(NOT expect STREQUAL "VISIBLE")
    message(FATAL_ERROR "korvex_include_check: expect VISIBLE or HIDDEN, not '${expect}'")
  endif()
endfunction()
