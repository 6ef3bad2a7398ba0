# One directory is one package: its *.cpp (minus tests and benchmarks) form one
# library target named after its path (or join a batch library that several
# packages share, see BATCH below), *_test.cpp one test executable, and
# *_bench.cpp join the benchmark runner; each *_fuzz.cpp is a libFuzzer target
# of its own in a fuzzing build (QUARN_FUZZ), with its seeds in
# fuzz/<name of the file without _fuzz.cpp>/ beside it. Package CMakeLists files only call
# quarn_package(); the parent directories discover them.

# Unity builds: each package's sources are compiled in batches of one unit
# each, which reads the heavy shared headers (Asio, Beast, JSON, Qt) once per
# batch instead of once per file. Names in anonymous namespaces must therefore
# differ between the files of a package. Sources that set up a library's own
# macros before its headers (*_impl.cpp) stay on their own. Every unit
# instantiates and optimises again the shared templates (Asio's operations,
# coroutine frames) its sources use, so larger batches cost less in all:
# one unit of 31 sources takes a quarter less than four of 8, while its
# memory stays under 2 GB.
option(QUARN_UNITY_BUILD "Compile the sources of each package together in batches" ON)
set(QUARN_UNITY_BATCH 32 CACHE STRING "Sources per unity unit of a library")
set(QUARN_UNITY_TEST_BATCH 32 CACHE STRING "Sources per unity unit of a test or benchmark program")

# Test programs are compiled at -Og in the optimised builds: their own code
# is set-up and assertions, and the optimiser takes most of each unit's time
# (-Og costs about a fifth less of it than -O1). The libraries they test keep
# the build's level, and benchmarks are compiled like the libraries.
set(QUARN_TEST_OPTIMIZE "$<$<CONFIG:Release,RelWithDebInfo>:-Og>")

function(quarn_unity target batch)
  if(QUARN_UNITY_BUILD AND TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# quarn_discover_packages(<dir>): adds every directory below <dir> that holds
# a CMakeLists.txt, each on its own.
function(quarn_discover_packages dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(d "${f}" DIRECTORY)
    add_subdirectory("${d}")
  endforeach()
endfunction()

# The target name of the package in the current directory: the path below
# <root>, with '/' and '.' turned into '_', behind <prefix>.
function(quarn_package_name out root prefix)
  file(RELATIVE_PATH rel "${root}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "[/.]" "_" rel "${rel}")
  string(TOLOWER "${rel}" rel)
  set(${out} "${prefix}${rel}" PARENT_SCOPE)
endfunction()

# quarn_package(ROOT <dir> PREFIX <p> [TEST_GROUP <g>] [BATCH <b>] [DEPS ...] [TEST_DEPS ...] [FUZZ_DEPS ...]
#               [INCLUDES ...])
# With BATCH, the package's sources are compiled in library <b> together with
# those of the other packages naming it (see quarn_finish_batches), and the
# package's own target is an interface target that links <b>. With
# TEST_GROUP, the package's tests join the one test program of that group
# (see quarn_finish_test_groups) and <name>_test is an interface target that
# carries what they need: definitions, libraries and build dependencies set
# on it with INTERFACE reach the group's program.
function(quarn_package)
  cmake_parse_arguments(P "" "ROOT;PREFIX;NAME;TEST_GROUP;BATCH" "DEPS;TEST_DEPS;FUZZ_DEPS;INCLUDES;EXCLUDE" ${ARGN})
  if(P_NAME)
    set(name ${P_NAME})
  else()
    quarn_package_name(name "${P_ROOT}" "${P_PREFIX}")
  endif()
  set(QUARN_PACKAGE_TARGET ${name} PARENT_SCOPE)

  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources "")
  set(tests "")
  set(benches "")
  set(fuzzers "")
  foreach(f IN LISTS all)
    get_filename_component(base "${f}" NAME)
    if(base IN_LIST P_EXCLUDE)
      continue()
    elseif(base MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers "${f}")
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    elseif(base MATCHES "_bench\\.cpp$")
      list(APPEND benches "${f}")
    else()
      list(APPEND sources "${f}")
    endif()
  endforeach()

  # A fuzzing build given the libraries of a normal build (QUARN_FUZZ_LIBRARIES,
  # the file that build exports) compiles, instrumented, only the packages
  # whose fuzz targets it builds; every other package is the normal build's
  # library, imported as built::<name>. QUARN_PACKAGE_BUILT tells the
  # package's own CMakeLists whether its library is built here.
  if(QUARN_FUZZ_LIBRARIES AND NOT fuzzers)
    add_library(${name} INTERFACE)
    if(TARGET built::${name})
      target_link_libraries(${name} INTERFACE built::${name})
    endif()
    set(QUARN_PACKAGE_BUILT FALSE PARENT_SCOPE)
    return()
  endif()
  set(QUARN_PACKAGE_BUILT TRUE PARENT_SCOPE)
  if(QUARN_FUZZ_LIBRARIES)
    # The packages fuzzed here read Asio and Beast header-only; the compiled
    # part of those libraries (the *_impl.cpp units), and whatever else the
    # other libraries need of this package, come from the normal build's copy,
    # linked behind this one.
    list(FILTER sources EXCLUDE REGEX "_impl\\.cpp$")
  endif()

  # A package that fuzzing builds compile on their own (it holds fuzz
  # targets), or that compiles a library's own part (*_impl.cpp), keeps a
  # library of its own.
  file(GLOB impls "${CMAKE_CURRENT_SOURCE_DIR}/*_impl.cpp")
  if(P_BATCH AND sources AND NOT fuzzers AND NOT impls)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${P_INCLUDES})
    target_link_libraries(${name} INTERFACE ${P_BATCH})
    set_property(GLOBAL APPEND PROPERTY QUARN_BATCH_MEMBERS_${P_BATCH} ${name})
    set_property(GLOBAL APPEND PROPERTY QUARN_BATCH_SOURCES_${P_BATCH} ${sources})
    set_property(GLOBAL APPEND PROPERTY QUARN_BATCH_DEPS_${P_BATCH} ${P_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUARN_BATCH_INCLUDES_${P_BATCH} ${P_INCLUDES})
    get_property(batches GLOBAL PROPERTY QUARN_BATCHES)
    if(NOT P_BATCH IN_LIST batches)
      set_property(GLOBAL APPEND PROPERTY QUARN_BATCHES ${P_BATCH})
    endif()
  elseif(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${P_INCLUDES})
    target_link_libraries(${name} PUBLIC ${P_DEPS})
    if(QUARN_FUZZ_LIBRARIES AND TARGET built::${name})
      target_link_libraries(${name} PUBLIC built::${name})
    endif()
    quarn_unity(${name} ${QUARN_UNITY_BATCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${P_INCLUDES})
    target_link_libraries(${name} INTERFACE ${P_DEPS})
  endif()

  # A test source with a main of its own keeps its package's own program.
  if(P_TEST_GROUP)
    foreach(t IN LISTS tests)
      file(STRINGS "${t}" own_main REGEX "^int main\\(")
      if(own_main)
        set(P_TEST_GROUP "")
      endif()
    endforeach()
  endif()
  if(tests AND BUILD_TESTING AND P_TEST_GROUP)
    add_library(${name}_test INTERFACE)
    target_link_libraries(${name}_test INTERFACE ${name} ${P_TEST_DEPS})
    set_target_properties(${name}_test PROPERTIES QUARN_TEST_SOURCES "${tests}" QUARN_TEST_GROUP ${P_TEST_GROUP}
                                                  QUARN_TEST_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_property(groups GLOBAL PROPERTY QUARN_TEST_GROUPS)
    if(NOT P_TEST_GROUP IN_LIST groups)
      set_property(GLOBAL APPEND PROPERTY QUARN_TEST_GROUPS ${P_TEST_GROUP})
    endif()
    set_property(GLOBAL APPEND PROPERTY QUARN_TEST_GROUP_${P_TEST_GROUP} ${name}_test)
    add_test(NAME ${name} COMMAND ${P_TEST_GROUP}_tests "--package=${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  elseif(tests AND BUILD_TESTING)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${QUARN_TEST_OPTIMIZE})
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Tests find their fixtures here; __FILE__ may be relative under a compiler cache.
    target_compile_definitions(${name}_test PRIVATE QUARN_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    quarn_unity(${name}_test ${QUARN_UNITY_TEST_BATCH})
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()

  if(impls)
    set_source_files_properties(${impls} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()

  foreach(f IN LISTS fuzzers)
    get_filename_component(stem "${f}" NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem "${stem}")
    quarn_fuzzer(NAME ${name}_${stem}_fuzz SOURCES "${f}" DEPS ${name} ${P_FUZZ_DEPS}
                 CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${stem}")
  endforeach()

  if(benches AND QUARN_BUILD_BENCHMARKS)
    # Built by the `bench` target (scripts/bench.sh), not by the default build.
    add_executable(${name}_bench EXCLUDE_FROM_ALL ${benches})
    target_link_libraries(${name}_bench PRIVATE ${name} ${P_TEST_DEPS} benchmark::benchmark benchmark::benchmark_main)
    quarn_unity(${name}_bench ${QUARN_UNITY_TEST_BATCH})
    set_property(GLOBAL APPEND PROPERTY QUARN_BENCHES ${name}_bench)
  endif()
endfunction()

# quarn_finish_test_groups(): one test program per group, <group>_tests,
# compiling the tests of all its packages together: unity units of
# QUARN_UNITY_TEST_BATCH sources (one each without unity builds), generated
# here so that each source sees its own package's QUARN_TEST_SOURCE_DIR.
# The packages of a group have namespaces of their own, so their file-local
# names do not meet. MAIN is the library holding main(). Each call makes
# the programs of the groups named since the last one.
function(quarn_finish_test_groups)
  cmake_parse_arguments(G "" "MAIN;PCH" "" ${ARGN})
  get_property(groups GLOBAL PROPERTY QUARN_TEST_GROUPS)
  set(batch 1)
  if(QUARN_UNITY_BUILD)
    set(batch ${QUARN_UNITY_TEST_BATCH})
  endif()
  foreach(group IN LISTS groups)
    get_property(members GLOBAL PROPERTY QUARN_TEST_GROUP_${group})
    set(dir "${PROJECT_BINARY_DIR}/test-groups/${group}")
    set(units "")
    set(text "")
    set(count 0)
    set(index 0)
    foreach(m IN LISTS members)
      get_target_property(sources ${m} QUARN_TEST_SOURCES)
      get_target_property(srcdir ${m} QUARN_TEST_DIR)
      foreach(src IN LISTS sources)
        string(APPEND text "#define QUARN_TEST_SOURCE_DIR \"${srcdir}\"\n#include \"${src}\"\n#undef QUARN_TEST_SOURCE_DIR\n")
        math(EXPR count "${count} + 1")
        if(count EQUAL batch)
          quarn_write_if_changed("${dir}/unity_${index}.cpp" "${text}")
          list(APPEND units "${dir}/unity_${index}.cpp")
          math(EXPR index "${index} + 1")
          set(text "")
          set(count 0)
        endif()
      endforeach()
    endforeach()
    if(count GREATER 0)
      quarn_write_if_changed("${dir}/unity_${index}.cpp" "${text}")
      list(APPEND units "${dir}/unity_${index}.cpp")
    endif()
    add_executable(${group}_tests ${units})
    target_compile_options(${group}_tests PRIVATE ${QUARN_TEST_OPTIMIZE})
    target_link_libraries(${group}_tests PRIVATE ${members} ${G_MAIN} GTest::gmock GTest::gtest)
    set_target_properties(${group}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
    if(G_PCH)
      quarn_use_pch(${group}_tests ${G_PCH} TEST)
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY QUARN_TEST_GROUPS "")
endfunction()

# quarn_finish_batches(<out>): makes the library of every batch named since
# the last call from its packages' sources, linking what they link, and sets
# <out> to the batches' names. The batch's unity units hold the sources of
# several packages: a small package no longer pays on its own for reading the
# shared headers and instantiating the shared templates (for the engine's
# transports, 42 packages took 274 s of g++'s time as units of their own and
# 128 s as one). File-local names of packages in one batch must differ, as
# they must between the files of one package, unless each package's names
# lie in a namespace of its own.
function(quarn_finish_batches out)
  get_property(batches GLOBAL PROPERTY QUARN_BATCHES)
  foreach(b IN LISTS batches)
    get_property(members GLOBAL PROPERTY QUARN_BATCH_MEMBERS_${b})
    get_property(sources GLOBAL PROPERTY QUARN_BATCH_SOURCES_${b})
    get_property(deps GLOBAL PROPERTY QUARN_BATCH_DEPS_${b})
    get_property(includes GLOBAL PROPERTY QUARN_BATCH_INCLUDES_${b})
    # The members reach the batch through their own targets, which link it.
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_ITEM deps ${members})
    add_library(${b} STATIC ${sources})
    target_include_directories(${b} PUBLIC ${includes})
    target_link_libraries(${b} PUBLIC ${deps})
    quarn_unity(${b} ${QUARN_UNITY_BATCH})
  endforeach()
  set_property(GLOBAL PROPERTY QUARN_BATCHES "")
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# quarn_test_program(<out> <package>_test): the command that runs the tests
# of one package: its group's program with --package, or its own program.
function(quarn_test_program out target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(group ${target} QUARN_TEST_GROUP)
    get_target_property(dir ${target} QUARN_TEST_DIR)
    set(${out} "$<TARGET_FILE:${group}_tests>" "--package=${dir}" PARENT_SCOPE)
  else()
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()

# quarn_x11_test(<name> <package>_test <filter> [SCREEN <w>x<h>]): the package's
# tests that `filter` picks, run in a real window of an X server of their own
# (Xvfb, default screen 1280x1024).
function(quarn_x11_test name target filter)
  cmake_parse_arguments(X "" "SCREEN" "" ${ARGN})
  if(NOT X_SCREEN)
    set(X_SCREEN 1280x1024)
  endif()
  quarn_test_program(program ${target})
  add_test(NAME ${name}
           COMMAND xvfb-run -a -s "-screen 0 ${X_SCREEN}x24" env QT_QPA_PLATFORM=xcb ${program}
                   --gtest_filter=${filter})
endfunction()

# Writes <file> only when its text changes, so that a new configure run
# does not rebuild what it did not touch.
function(quarn_write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# quarn_targets_below(<out> <dir>): every target defined in <dir> and the
# directories below it.
function(quarn_targets_below out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    quarn_targets_below(below "${d}")
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Benchmarks are built only when asked for: the `bench` target builds and
# runs every benchmark executable, and `bench_tools` builds the programs the
# bench-*.sh scripts drive (every target named *_bench_tool or *_relay_tool).
# No test uses either.
function(quarn_finish_benchmarks)
  quarn_targets_below(all "${PROJECT_SOURCE_DIR}")
  set(tools "")
  foreach(t IN LISTS all)
    if(t MATCHES "_(bench|relay)_tool$")
      set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
      list(APPEND tools ${t})
    endif()
  endforeach()
  if(tools)
    add_custom_target(bench_tools DEPENDS ${tools})
  endif()
  get_property(benches GLOBAL PROPERTY QUARN_BENCHES)
  if(NOT benches)
    return()
  endif()
  set(cmds "")
  foreach(b IN LISTS benches)
    list(APPEND cmds COMMAND $<TARGET_FILE:${b}>)
  endforeach()
  add_custom_target(bench ${cmds} DEPENDS ${benches} USES_TERMINAL)
endfunction()

# quarn_fuzzer(NAME <target> SOURCES ... DEPS ... CORPUS <dir>): a libFuzzer
# executable, built only with QUARN_FUZZ (the `fuzz` preset). Each one is
# listed in <build>/fuzzers.txt with its seed directory for scripts/fuzz.sh.
function(quarn_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT QUARN_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  set_property(GLOBAL APPEND PROPERTY QUARN_FUZZERS "${F_NAME} ${F_CORPUS}")
  set_property(GLOBAL APPEND PROPERTY QUARN_FUZZER_TARGETS ${F_NAME})
endfunction()

# The `fuzzers` target builds every fuzz target; fuzzers.txt lists them.
function(quarn_finish_fuzzers)
  if(NOT QUARN_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY QUARN_FUZZERS)
  get_property(targets GLOBAL PROPERTY QUARN_FUZZER_TARGETS)
  list(JOIN lines "\n" text)
  file(WRITE "${PROJECT_BINARY_DIR}/fuzzers.txt" "${text}\n")
  add_custom_target(fuzzers DEPENDS ${targets})
endfunction()

# Shared precompiled headers. quarn_shared_pch(<name> BASE <target> HEADERS ...
# [TEST_HEADERS ...]) precompiles HEADERS once, with the flags of <target>
# (an interface target every user links), for libraries (<name>_pch) and,
# with TEST_HEADERS added, for test programs (<name>_pch_test): executables
# are compiled position-independent in another way than libraries, and a
# precompiled header serves only units compiled like it. quarn_use_pch(
# <target> <name> [TEST]) makes <target> reuse one of them. Definitions that
# differ between users must not be read by the headers (g++ checks, and
# -Winvalid-pch names a header it cannot use). LINK names libraries that
# define what the headers' own static objects refer to: every unit compiled
# with the headers refers to it, so every user links them.
function(quarn_shared_pch name)
  cmake_parse_arguments(P "" "BASE" "HEADERS;TEST_HEADERS;LINK" ${ARGN})
  set_property(GLOBAL PROPERTY QUARN_PCH_LINK_${name} ${P_LINK})
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_pch.cpp" "")
  add_library(${name}_pch STATIC "${CMAKE_CURRENT_BINARY_DIR}/${name}_pch.cpp")
  target_link_libraries(${name}_pch PRIVATE ${P_BASE})
  target_precompile_headers(${name}_pch PRIVATE ${P_HEADERS})
  if(BUILD_TESTING)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_pch_test.cpp" "int main() { return 0; }\n")
    add_executable(${name}_pch_test "${CMAKE_CURRENT_BINARY_DIR}/${name}_pch_test.cpp")
    target_compile_options(${name}_pch_test PRIVATE ${QUARN_TEST_OPTIMIZE})
    target_link_libraries(${name}_pch_test PRIVATE ${P_BASE} ${P_LINK} GTest::gmock GTest::gtest)
    target_precompile_headers(${name}_pch_test PRIVATE ${P_HEADERS} ${P_TEST_HEADERS})
  endif()
endfunction()

function(quarn_use_pch target name)
  cmake_parse_arguments(U "TEST" "" "" ${ARGN})
  if(NOT TARGET ${target} OR NOT TARGET ${name}_pch)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  elseif(U_TEST AND TARGET ${name}_pch_test)
    target_precompile_headers(${target} REUSE_FROM ${name}_pch_test)
  elseif(NOT U_TEST AND type STREQUAL "STATIC_LIBRARY")
    target_precompile_headers(${target} REUSE_FROM ${name}_pch)
  else()
    return()
  endif()
  get_property(link GLOBAL PROPERTY QUARN_PCH_LINK_${name})
  if(link AND NOT target IN_LIST link)
    target_link_libraries(${target} PRIVATE ${link})
  endif()
endfunction()
