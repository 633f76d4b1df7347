# Helpers shared by every folder's CMakeLists.txt.

# qelvar_library(<target> SOURCES <.cc...> [PUBLIC <libs...>] [PRIVATE <libs...>])
# One static library per folder; headers are included as "platform/core/result.h" etc.
function(qelvar_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  foreach(src IN LISTS ARG_SOURCES)
    if(src IN_LIST QELVAR_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${QELVAR_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# qelvar_test(<name> SOURCES <.cc...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT <s>] [SHARDS <n>])
# A GoogleTest binary registered with CTest as one test. Each test makes its own
# temporary directory, so `ctest -j` is safe. With SHARDS, the binary holds one
# test instantiated with the parameters 0..n-1 and is registered as n tests,
# <name>_0 .. <name>_<n-1>, one instance each, so that ctest -j runs them side
# by side; the test reads n as QELVAR_TEST_SHARDS.
#
# Every test carries the label e2e (its file ends in _e2e_test.cc, or it
# starts the built server or a peer process through tests/server_harness.h)
# or unit, so that `ctest -L unit` runs the fast set alone.
function(qelvar_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT GTest_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QELVAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Each test binary links most of the tree; with its debug sections one is
  # about 300 MB. Symbols stay, so stack traces still name functions; debug a
  # test in a Debug build. Sanitizer builds keep their line tables (-g1) for
  # the reports.
  if(NOT QELVAR_SANITIZE)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  # Far above the slowest run seen on a machine busy on every core; waits in
  # the tests end on their event long before.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set(tests)
  if(ARG_SHARDS)
    target_compile_definitions(${name} PRIVATE QELVAR_TEST_SHARDS=${ARG_SHARDS})
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}_${i} COMMAND ${name} --gtest_filter=*/${i})
      list(APPEND tests ${name}_${i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QELVAR_BINARY_DIR=${PROJECT_BINARY_DIR};QELVAR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
    if(name MATCHES "_e2e_test$")
      set(ARG_LABELS e2e)
    endif()
    foreach(src IN LISTS ARG_SOURCES)
      file(STRINGS "${src}" harness REGEX "#include \"tests/server_harness.h\"")
      if(harness)
        set(ARG_LABELS e2e)
      endif()
    endforeach()
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# qelvar_test_runs(<test> <programs...>): the test starts these programs, so
# building it builds them. A test left out (no GoogleTest) needs nothing.
function(qelvar_test_runs test)
  if(TARGET ${test})
    add_dependencies(${test} ${ARGN})
  endif()
endfunction()

# qelvar_bench(<name> SOURCES <.cc...> [LIBS <libs...>])
function(qelvar_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${QELVAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY QELVAR_BENCHES ${name})
endfunction()

# qelvar_folder(<target> [PUBLIC <libs...>] [PRIVATE <libs...>] [TEST_LIBS <libs...>])
# The usual folder: every non-test .cc in the folder forms the library <target>;
# every <name>_test.cc becomes the test binary <target>_<name>_test linked to it.
function(qelvar_folder target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  qelvar_library(${target} SOURCES ${lib_sources} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    qelvar_test(${target}_${stem} SOURCES ${src} LIBS ${target} ${ARG_TEST_LIBS})
  endforeach()
endfunction()
