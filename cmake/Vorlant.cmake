# Helpers that every component uses, and the layering rule of the system:
# a component may link only to the components listed for it below, which are
# the layers beneath it. A link that reaches up fails at configure time.

set(VORLANT_ALLOWED_DEPS_vorlant_base "")
set(VORLANT_ALLOWED_DEPS_vorlant_core vorlant_base)
set(VORLANT_ALLOWED_DEPS_vorlant_models vorlant_base vorlant_core kelvane_core)
set(VORLANT_ALLOWED_DEPS_tarnwell vorlant_base)
set(VORLANT_ALLOWED_DEPS_kelvane_core vorlant_base vorlant_core)
set(VORLANT_ALLOWED_DEPS_heddle vorlant_base)
set(VORLANT_ALLOWED_DEPS_nerrit vorlant_base heddle)
set(VORLANT_ALLOWED_DEPS_talvex vorlant_base heddle nerrit)
set(VORLANT_ALLOWED_DEPS_vorlant_io vorlant_base vorlant_core vorlant_models tarnwell kelvane_core
    heddle nerrit talvex)
set(VORLANT_ALLOWED_DEPS_kelvane_math vorlant_base)
set(VORLANT_ALLOWED_DEPS_lofton vorlant_base kelvane_math)
set(VORLANT_ALLOWED_DEPS_corvane vorlant_base kelvane_math lofton)
set(VORLANT_ALLOWED_DEPS_vorlant_calc vorlant_base vorlant_core kelvane_math corvane lofton)
set(VORLANT_ALLOWED_DEPS_vorlant_contour vorlant_base)
set(VORLANT_ALLOWED_DEPS_vorlant_render vorlant_base vorlant_core vorlant_contour)
set(VORLANT_ALLOWED_DEPS_pellorin vorlant_base kelvane_math vorlant_render)
set(VORLANT_ALLOWED_DEPS_vorlant_products vorlant_base vorlant_core vorlant_models tarnwell kelvane_core
    vorlant_io heddle nerrit talvex kelvane_math corvane lofton vorlant_calc vorlant_contour vorlant_render)
set(VORLANT_ALLOWED_DEPS_vorlant_sounding vorlant_base vorlant_core kelvane_math lofton vorlant_calc
    vorlant_render pellorin)
set(VORLANT_ALLOWED_DEPS_vorlant_python vorlant_base vorlant_core vorlant_models tarnwell kelvane_core
    vorlant_io heddle nerrit talvex kelvane_math corvane lofton vorlant_calc vorlant_contour vorlant_render
    vorlant_products pellorin vorlant_sounding)

function(vorlant_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# vorlant_component(<target> SOURCES ... [DEPS <components>] [LIBS <external>]
#                   [PRIVATE_LIBS <external>])
# A static library with its public headers in include/.
function(vorlant_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT DEFINED VORLANT_ALLOWED_DEPS_${name})
    message(FATAL_ERROR "component ${name} has no entry in the layering table (cmake/Vorlant.cmake)")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT dep IN_LIST VORLANT_ALLOWED_DEPS_${name})
      message(FATAL_ERROR "layering: ${name} may not link ${dep}")
    endif()
  endforeach()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vorlant_warnings(${name})
endfunction()

# vorlant_gtest(<target> SOURCES ... DEPS ...): one GoogleTest binary, run by
# CTest from its component's directory.
function(vorlant_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  vorlant_warnings(${name})
  vorlant_test_build(${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# vorlant_test_build(<target>...): how test programs are compiled. Their own
# sources are mostly assertions over library calls: -O1 compiles them a
# quarter faster than the libraries' -O3 and runs them as fast (the work is in
# the libraries, which keep their flags).
function(vorlant_test_build)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -O1)
  endforeach()
endfunction()

# Programs outside the default build, each in a group with a target of its
# own that builds them all:
#   benchmarks   timing programs beside their peers (scripts/bench-* build
#                the ones they run)
#   sanitizers   programs built with a sanitizer (scripts/tsan-readers);
#                with -DVORLANT_SANITIZER_TESTS=ON they join the default build
#                and CTest, as that script configures its own build directory
# vorlant_opt_in(<group> <target>...)
option(VORLANT_SANITIZER_TESTS "Build the ThreadSanitizer variants by default and run them as tests" OFF)
function(vorlant_opt_in group)
  if(NOT TARGET ${group})
    add_custom_target(${group})
  endif()
  foreach(target IN LISTS ARGN)
    if(NOT (group STREQUAL "sanitizers" AND VORLANT_SANITIZER_TESTS))
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
    add_dependencies(${group} ${target})
  endforeach()
endfunction()

# The libFuzzer targets of the readers that the network and the disk feed
# beside the GRIB2, HDF5 and NetCDF decoders' own (inventories, JSON, the
# fetch cache's records, extraction from fetched bytes): only in a build
# configured with -DVORLANT_FUZZ=ON and clang (scripts/fuzz). Each links the
# component it reads with, built with the same instrumentation.
option(VORLANT_FUZZ "Build the libFuzzer targets of the inventory, JSON, cache and extraction readers" OFF)
function(vorlant_fuzz_target name source)
  if(NOT VORLANT_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/libs/vorlant-base/fuzz)
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
