# Links one executable against the static archives of the heavy C++ libraries (gRPC with upb, re2,
# c-ares and address_sorting, protobuf, abseil) with section garbage collection, while everything
# else, the test binaries included, keeps the shared libraries.
#
# The imported targets of those packages name the shared libraries and our own libraries reach
# them transitively, so no target property can swap them for one executable alone. The link rule of
# that executable goes through this file instead (cmake -P, as its RULE_LAUNCH_LINK): it drops
# those shared libraries from the command line, puts their archives as one group where the last of
# them stood (every library that uses them comes before that), links, and then fails the link when
# a shared copy of any of them would still be loaded through another shared library: one process
# must never hold two copies of one library. OpenSSL, zlib and libcurl stay shared: libcurl and
# libmosquitto load them anyway, and libcurl's own dependencies ship no archives.
#
#   voq_link_static_deps(<target>)   -- no effect unless VOQ_STATIC_DEPS is on

set(VOQ_STATIC_DEPS_LIBRARIES
  "grpc\\+\\+_reflection|grpc\\+\\+|grpc|gpr|upb|address_sorting|re2|cares|protobuf|absl_[a-z0-9_]+")

if(NOT CMAKE_SCRIPT_MODE_FILE)
  option(VOQ_STATIC_DEPS "Link voqclientd against static gRPC, protobuf and abseil with section garbage collection" ON)

  function(voq_link_static_deps target)
    if(NOT VOQ_STATIC_DEPS)
      return()
    endif()
    set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
      "\"${CMAKE_COMMAND}\" -P \"${CMAKE_CURRENT_FUNCTION_LIST_FILE}\" --")
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  endfunction()
  return()
endif()

# Script mode: the launcher. The link command follows "--".
cmake_minimum_required(VERSION 3.25)
set(link "")
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(index RANGE ${last})
  if(after_dashes)
    list(APPEND link "${CMAKE_ARGV${index}}")
  elseif(CMAKE_ARGV${index} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()

# The folders that hold those shared libraries, for the ones named by -l alone (re2).
set(folders "")
foreach(arg IN LISTS link)
  if(arg MATCHES "^(/.*)/lib(${VOQ_STATIC_DEPS_LIBRARIES})\\.so(\\.[0-9.]+)?$")
    list(APPEND folders "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)

set(command "")
set(archives "")
set(group_at -1)
set(output "")
set(output_next FALSE)
foreach(arg IN LISTS link)
  set(archive "")
  if(arg MATCHES "^(/.*)/lib(${VOQ_STATIC_DEPS_LIBRARIES})\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}/lib${CMAKE_MATCH_2}.a")
  elseif(arg MATCHES "^-l(${VOQ_STATIC_DEPS_LIBRARIES})$")
    foreach(folder IN LISTS folders)
      if(EXISTS "${folder}/lib${CMAKE_MATCH_1}.a")
        set(archive "${folder}/lib${CMAKE_MATCH_1}.a")
        break()
      endif()
    endforeach()
  endif()
  if(archive AND EXISTS "${archive}")
    list(LENGTH command group_at)
    if(NOT archive IN_LIST archives)
      list(APPEND archives "${archive}")
    endif()
    continue()
  endif()
  if(output_next)
    set(output "${arg}")
    set(output_next FALSE)
  elseif(arg STREQUAL "-o")
    set(output_next TRUE)
  endif()
  list(APPEND command "${arg}")
endforeach()

if(NOT group_at EQUAL -1)
  list(INSERT command ${group_at} -Wl,--start-group ${archives} -Wl,--end-group)
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "link failed: ${result}")
endif()

if(output)
  execute_process(COMMAND ldd "${output}" OUTPUT_VARIABLE loaded RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0)
    string(REGEX MATCHALL "[^\n]*lib(${VOQ_STATIC_DEPS_LIBRARIES})\\.so[^\n]*" shared_copies "${loaded}")
    if(shared_copies)
      file(REMOVE "${output}")
      list(JOIN shared_copies "\n" shared_copies)
      message(FATAL_ERROR "${output} would load a shared copy of a library it holds statically:\n${shared_copies}")
    endif()
  endif()
endif()
