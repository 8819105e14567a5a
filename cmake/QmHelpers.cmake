# Small helpers so every library and test binary is declared the same way.

set(QM_WARNING_FLAGS -Wall -Wextra)
if(QM_WARNINGS_AS_ERRORS)
  list(APPEND QM_WARNING_FLAGS -Werror)
endif()


# qm_add_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Include paths are rooted at the repository, so headers read
# #include "common/json/json.hpp".
function(qm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(QM_UNITY_LIBS)
    qm_unity_sources(ARG_SOURCES ${name} ${ARG_SOURCES})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QM_WARNING_FLAGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qm_add_executable(<name> [NO_UNITY] SOURCES ... [DEPS ...])
# With QM_UNITY_LIBS a program's .cpp files compile as one unit, like a
# library's. NO_UNITY keeps them as given: the test helpers pass it, having
# joined theirs already under QM_UNITY_TESTS, and so do the fuzz targets.
function(qm_add_executable name)
  cmake_parse_arguments(ARG "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  if(QM_UNITY_LIBS AND NOT ARG_NO_UNITY)
    qm_unity_sources(ARG_SOURCES ${name} ${ARG_SOURCES})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QM_WARNING_FLAGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# qm_unity_sources(<out-var> <target> <sources>...)
# Joins a target's .cpp files into generated units that include them, so
# GoogleTest, Qt and nlohmann are parsed once per unit, not once per file;
# callers join under their option (QM_UNITY_TESTS for test binaries,
# QM_UNITY_LIBS for libraries and programs), QM_UNITY_TESTS_BATCH files at a
# time (0: all at once). CMake's own UNITY_BUILD includes the files by
# absolute path, which puts the clone's folder into __FILE__ and every
# preprocessed unit and keeps a fresh clone elsewhere from hitting the shared
# compiler cache; these units include them relative to the repository root
# instead (an include path of every target). A file marked
# SKIP_UNITY_BUILD_INCLUSION in its directory is compiled on its own, as are
# generated files (a relative name of one would otherwise be read as a file of
# the source tree), files outside the source tree and the file of a one-file
# target. A joined file's header of the same name stays in the target's
# sources, since moc finds the headers it must read through the sources they
# belong to.
function(qm_unity_sources out name)
  set(_kept)
  set(_batches)
  set(_batch "")
  set(_count 0)
  set(_index 0)
  foreach(_src IN LISTS ARGN)
    get_filename_component(_abs ${_src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${_abs})
    get_source_file_property(_skip ${_src} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(_generated ${_src} GENERATED)
    string(FIND "${_abs}" "${PROJECT_BINARY_DIR}/" _in_build)
    if(NOT _src MATCHES "\\.cpp$" OR _skip OR _generated OR _rel MATCHES "^\\.\\./" OR _in_build EQUAL 0)
      list(APPEND _kept ${_src})
      continue()
    endif()
    set(_last ${_src})
    string(REGEX REPLACE "\\.cpp$" "" _stem "${_abs}")
    foreach(_ext hpp h)
      if(EXISTS "${_stem}.${_ext}")
        list(APPEND _kept "${_stem}.${_ext}")
      endif()
    endforeach()
    string(APPEND _batch "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    if(QM_UNITY_TESTS_BATCH GREATER 0 AND _count EQUAL QM_UNITY_TESTS_BATCH)
      list(APPEND _batches ${_index})
      set(_content_${_index} "${_batch}")
      math(EXPR _index "${_index} + 1")
      set(_batch "")
      set(_count 0)
    endif()
  endforeach()
  if(_count EQUAL 1 AND _index EQUAL 0)
    # A binary of one file stays as it is.
    list(APPEND _kept ${_last})
  elseif(_count GREATER 0)
    list(APPEND _batches ${_index})
    set(_content_${_index} "${_batch}")
  endif()
  foreach(_i IN LISTS _batches)
    set(_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unity_${_i}.cpp)
    # Written only when it changes, so a reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: a unity batch of ${name}.\n${_content_${_i}}")
    list(APPEND _kept ${_file})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

# qm_use_test_paths(<target>)
# Gives a test target QM_SOURCE_DIR and QM_BINARY_DIR (const char*) through a
# force-included declaration and the one generated object that holds the
# paths: as compile definitions the absolute paths would reach every test
# unit's preprocessed text, and a clone in another folder would miss the
# shared compiler cache on each of them.
function(qm_use_test_paths target)
  if(NOT TARGET qm_test_paths)
    set(_file ${PROJECT_BINARY_DIR}/generated/qm_test_paths.cpp)
    file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: where this build's sources and build tree are.
extern \"C\" const char* qm_test_source_dir() noexcept { return R\"qm(${PROJECT_SOURCE_DIR})qm\"; }
extern \"C\" const char* qm_test_binary_dir() noexcept { return R\"qm(${PROJECT_BINARY_DIR})qm\"; }
")
    add_library(qm_test_paths STATIC ${_file})
  endif()
  target_link_libraries(${target} PRIVATE qm_test_paths)
  # Quoted within SHELL: so that a source folder with a space stays one path.
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include \"${PROJECT_SOURCE_DIR}/cmake/test_paths.hpp\">")
endfunction()

# qm_add_test(<name> SOURCES ... [DEPS ...] [ENV ...] [PARTS <part> <filter> ...])
# One GoogleTest binary per library. By default each TEST becomes its own
# CTest case; with QM_TEST_PER_BINARY (the CI presets) the whole binary is one
# case run with --gtest_shuffle, so tests that depend on each other's order
# or leftovers surface. The order's seed comes from GTEST_RANDOM_SEED when
# set (.ci/run sets and prints it); GoogleTest prints the seed it used.
# ENV is a list of property/value pairs, starting with an ENVIRONMENT value.
# PARTS splits a binary of long tests (the program tests) into several CTest
# cases under QM_TEST_PER_BINARY, which ctest runs side by side: each pair is
# a case <name>_<part> running the tests of a GoogleTest filter (patterns
# joined by ":"), shuffled as above; the case <name> runs every other test.
# The tests of one binary then run at the same time in separate processes, so
# each must keep to folders, sockets and ports of its own.
function(qm_add_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;PARTS" ${ARGN})
  if(QM_UNITY_TESTS)
    qm_unity_sources(ARG_SOURCES ${name} ${ARG_SOURCES})
  endif()
  # The main gives every test binary temporary folders of its own.
  if(NOT TARGET qm_test_main)
    qm_add_library(qm_test_main SOURCES ${PROJECT_SOURCE_DIR}/common/testing/test_main.cpp
      DEPS GTest::gtest)
  endif()
  qm_add_executable(${name} NO_UNITY SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} GTest::gmock GTest::gtest qm_test_main)
  qm_use_test_paths(${name})
  if(QM_TEST_PER_BINARY)
    set(_cases "")
    set(_rest "")
    set(_parts ${ARG_PARTS})
    while(_parts)
      list(POP_FRONT _parts _part _filter)
      add_test(NAME ${name}_${_part} COMMAND ${name} --gtest_shuffle --gtest_filter=${_filter})
      list(APPEND _cases ${name}_${_part})
      string(APPEND _rest ":${_filter}")
    endwhile()
    if(_rest)
      string(SUBSTRING "${_rest}" 1 -1 _rest)
      add_test(NAME ${name} COMMAND ${name} --gtest_shuffle --gtest_filter=-${_rest})
    else()
      add_test(NAME ${name} COMMAND ${name} --gtest_shuffle)
    endif()
    list(APPEND _cases ${name})
    if(ARG_ENV)
      set_tests_properties(${_cases} PROPERTIES ENVIRONMENT ${ARG_ENV})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# qm_add_fuzzer(<name> SOURCES ... DEPS ... [SEEDS <dir> ...])
# SEEDS are folders (relative to the repository) whose files start the
# target's corpus; without them the target's own fuzz/<area>/seeds folder is
# used. The list is written next to the binary as <name>.seeds for .ci/run.
# Every fuzz target joins qm_fuzz_targets, which the fuzz preset builds.
# The entry file is always coverage-instrumented and the target links the
# fuzzer's main; the sanitizers, and coverage of the libraries it reaches,
# come from the preset's flags (the fuzz preset instruments everything for
# long runs; the asan preset builds the targets beside the tests for CI's
# short smoke runs).
function(qm_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  qm_add_executable(${name} NO_UNITY SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET qm_fuzz_targets)
    add_custom_target(qm_fuzz_targets)
  endif()
  add_dependencies(qm_fuzz_targets ${name})
  if(NOT ARG_SEEDS)
    file(RELATIVE_PATH _area ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(ARG_SEEDS ${_area}/seeds)
  endif()
  list(JOIN ARG_SEEDS "\n" _seeds)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.seeds CONTENT "${_seeds}\n")
endfunction()
