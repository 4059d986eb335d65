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
if(VOQ_PCH)
  add_library(voq_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(voq_test_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
                                             nlohmann_json::nlohmann_json)
  target_precompile_headers(voq_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)
endif()

function(voq_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(VOQ_PCH)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM voq_test_pch)
  endif()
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
