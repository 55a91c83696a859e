# Helpers shared by every module's CMakeLists.txt.

# vtq_add_test(<name> SOURCES ... LIBS ... [TIMEOUT <s>] [ONE_PROCESS])
# A GoogleTest executable registered with CTest. Tests run from the build
# tree and find the built programs through VTQ_BIN_DIR. ONE_PROCESS registers
# the program as one CTest test instead of one per test case (for a program
# whose tests share one costly fixture, such as a lab).
function(vtq_add_test name)
  if(NOT VTQ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # One precompiled header for every test program: googletest and the
  # standard headers the tests use took half of a test's compile time.
  if(NOT TARGET vtq_test_pch)
    add_executable(vtq_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
    target_link_libraries(vtq_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(vtq_test_pch PRIVATE VTQ_BIN_DIR="${VTQ_BIN_DIR}" VTQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_precompile_headers(vtq_test_pch PRIVATE
      <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
      <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM vtq_test_pch)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VTQ_BIN_DIR="${VTQ_BIN_DIR}" VTQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# vtq_add_program(<name> SOURCES ... LIBS ...)
# A deliverable or tool; all land in one bin folder so tests and the lab can
# copy them into install trees.
function(vtq_add_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VTQ_BIN_DIR})
endfunction()

# vtq_add_fuzzer(<name> SOURCES ... LIBS ... [SEEDS <folder>])
# A libFuzzer target (clang only, with VTQ_FUZZ=ON); lands in <build>/fuzz and
# is part of the vtq_fuzzers target that CI builds and runs. SEEDS names a
# folder of real samples (relative to the calling CMakeLists.txt); it is
# copied to <build>/fuzz-seeds/<name>, which CI hands to the run as seeds.
if(VTQ_FUZZ AND NOT TARGET vtq_fuzzers)
  add_custom_target(vtq_fuzzers)
endif()
function(vtq_add_fuzzer name)
  if(NOT VTQ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(vtq_fuzzers ${name})
  if(F_SEEDS)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/${F_SEEDS}
              ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
  endif()
endfunction()
