# Helpers that keep each package's CMakeLists.txt short.
#
# A package folder such as internal/task becomes the library target internal_task.
# voq_library(<target> SOURCES ... [DEPS ...])
# voq_test(<name> SOURCES ... [DEPS ...] [LABELS ...])   -- a GoogleTest binary run by ctest
# voq_bench(<name> SOURCES ... [DEPS ...])                -- a Google Benchmark binary

function(voq_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# The precompiled header of the test binaries (VOQ_PCH): built once, reused by every voq_test.
# What it holds is what almost every test file parses anyway and nothing of ours, so that an edit
# of ours never rebuilds it.
# GCC uses a precompiled header only where the macros it depends on are defined as they were for
# it: every test compiles with -pthread (gRPC's targets add it to some), and a test that reaches
# hiredis (whose flags define _FILE_OFFSET_BITS) parses the headers itself.
if(VOQ_PCH)
  add_library(voq_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(voq_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
                                             nlohmann_json::nlohmann_json)
  target_compile_options(voq_test_pch PRIVATE -pthread)
  target_precompile_headers(voq_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
endif()

# Sets out_var to TRUE when target links wanted, directly or through its libraries.
function(voq_links_to target wanted out_var)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link STREQUAL wanted)
        set(${out_var} TRUE PARENT_SCOPE)
        return()
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${out_var} FALSE PARENT_SCOPE)
endfunction()

# Gives every test binary the shared precompiled header; the root list calls it once every package
# is added, when each test's libraries are known.
function(voq_apply_test_pch)
  if(NOT VOQ_PCH)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY VOQ_PCH_TESTS)
  foreach(test IN LISTS tests)
    voq_links_to(${test} PkgConfig::HIREDIS reaches_hiredis)
    if(NOT reaches_hiredis)
      target_compile_options(${test} PRIVATE -pthread)
      target_link_libraries(${test} PRIVATE nlohmann_json::nlohmann_json)
      target_precompile_headers(${test} REUSE_FROM voq_test_pch)
    endif()
  endforeach()
endfunction()

function(voq_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VOQ_PCH_TESTS ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(test_properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND test_properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${test_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()

function(voq_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
