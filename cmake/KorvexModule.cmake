# A module is one folder of sources compiled once as an OBJECT library.
# Its *_test.cpp files form one test executable that links the module and
# every module it depends on, so a broken neighbour never blocks a test.
# Final libraries are assembled from the objects of a module closure.

function(korvex_module name)
  cmake_parse_arguments(M "" "DIR" "DEPS;LIBS;TEST_LIBS" ${ARGN})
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
  target_include_directories(kx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/packages/korvex-dsp/src/lib
                                                ${PROJECT_SOURCE_DIR}/packages/korvex-dsp/include
                                                ${PROJECT_SOURCE_DIR}/packages/mobile-core/src
                                                ${PROJECT_SOURCE_DIR}/packages/mobile-core/include)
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
