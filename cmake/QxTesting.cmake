include(GoogleTest)

# qx_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [NO_MAIN])
# One GoogleTest executable; each test case becomes its own CTest entry so that
# ctest -j spreads them over the cores.
function(qx_add_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # Tests that read how the sol2 subset lays a state out (which sol2 does differently) run
  # only against the subset.
  if(NOT QX_SOL2_INCLUDE_DIR)
    target_compile_definitions(${name} PRIVATE QX_SOL2_SUBSET)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 120)
endfunction()
