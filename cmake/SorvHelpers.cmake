# sorv_test_timeout(<out-var> <seconds>)
# The CTest time-out of a test whose run normally ends well within <seconds>
# (empty: 300). A time-out only catches a hang, and a loaded two-CPU machine
# under the sanitizers runs a test several times slower than an idle one
# (every program start alone costs seconds of dynamic loading), so no test
# gets less than 900 s.
function(sorv_test_timeout out seconds)
  if(NOT seconds)
    set(seconds 300)
  endif()
  if(seconds LESS 900)
    set(seconds 900)
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

# sorv_test_cost(<name> <seconds>)
# Lets CTest start the tests that run longest first, so that on a few CPUs a
# long test does not start last and run on alone: a test's cost is its run
# time measured on two CPUs (SorvTestCosts.cmake), or, for a test not
# measured there, <seconds> as given to the test (before the floor above).
# CTest's own record of past runs takes over where a build tree has one.
include(${CMAKE_CURRENT_LIST_DIR}/SorvTestCosts.cmake)
function(sorv_test_cost name seconds)
  if(DEFINED SORV_TEST_COST_${name})
    set(seconds ${SORV_TEST_COST_${name}})
  elseif(NOT seconds)
    set(seconds 300)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${seconds})
endfunction()

# sorv_test(NAME <name> SOURCES <src...> [LIBS <lib...>] [ENV <VAR=value...>]
#           [TIMEOUT <seconds>] [SHARDS <n>] [TSAN])
# Builds one GoogleTest program and registers it with CTest. Every test sees
# SORV_FIXTURES (the generated fixture folder) and SORV_BIN (the build's bin
# folder) and depends on the fixture target. Tests marked TSAN are also the
# only ones registered in a ThreadSanitizer build, where the target
# `tsan_tests` builds just them. With SHARDS the program is registered as
# <name>_1 .. <name>_<n>, each running its share of the tests (GoogleTest's
# sharding), so that CTest runs the shares side by side. Every test program
# includes GoogleTest's precompiled header (sorv_test_pch in tests/support).
function(sorv_test)
  cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT SORV_BUILD_TESTS)
    return()
  endif()
  if(SORV_TSAN AND NOT T_TSAN)
    # Still defined (but never built or registered) so that folders may add
    # properties or dependencies to their test targets in every build kind.
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_compile_options(${T_NAME} PRIVATE ${SORV_PROGRAM_OPTIONS})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sorv_test_support GTest::gmock GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${SORV_PROGRAM_OPTIONS})
  target_precompile_headers(${T_NAME} REUSE_FROM sorv_test_pch)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sorv_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  add_dependencies(${T_NAME} fixtures)
  if(SORV_TSAN)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
  set(env "SORV_FIXTURES=${SORV_FIXTURE_DIR};SORV_BIN=${CMAKE_BINARY_DIR}/bin;PYTHONMALLOC=malloc;${T_ENV}")
  set(cost "${T_TIMEOUT}")
  sorv_test_timeout(T_TIMEOUT "${T_TIMEOUT}")
  if(NOT T_SHARDS)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    sorv_test_cost(${T_NAME} "${cost}")
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
    return()
  endif()
  foreach(shard RANGE 1 ${T_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${T_NAME}_${shard} COMMAND ${T_NAME})
    sorv_test_cost(${T_NAME}_${shard} "${cost}")
    set_tests_properties(${T_NAME}_${shard} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
