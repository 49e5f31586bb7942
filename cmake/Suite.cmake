# Helpers shared by every module's CMakeLists.txt.

# Warnings as errors on our own code; -DSUITE_WERROR=OFF leaves them warnings
# (a -Wno-error in CMAKE_CXX_FLAGS would come before -Werror and lose).
option(SUITE_WERROR "Treat compiler warnings as errors" ON)
function(suite_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(SUITE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12 at -O3 reports overlapping copies inside libstdc++'s own string
  # concatenation (GCC bug 105329), a false report that would bury real ones;
  # the check stays on with clang and later g++.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# suite_library(NAME [SHARED] SOURCES ... [LIBS ...] [INCLUDE dir])
# A module library; its folder is its public include folder unless INCLUDE says otherwise.
function(suite_library name)
  cmake_parse_arguments(A "SHARED" "INCLUDE" "SOURCES;LIBS" ${ARGN})
  if(A_SHARED)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  if(NOT A_INCLUDE)
    set(A_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  target_include_directories(${name} PUBLIC ${A_INCLUDE})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  suite_warnings(${name})
endfunction()

# suite_program(NAME SOURCES ... [LIBS ...] [NO_INSTALL]): one deliverable,
# installed into bin/ by `cmake --install` (with its man page, see
# ManPages.cmake) unless NO_INSTALL marks a tool of the tests or developers.
# Installed, a program finds the suite's shared libraries in lib/.
function(suite_program name)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  suite_warnings(${name})
  if(NOT A_NO_INSTALL)
    suite_install_program(${name})
  endif()
endfunction()

# suite_install_program(TARGET [COMPONENT c]): installs the program into bin/,
# where it finds the suite's shared libraries in lib/.
function(suite_install_program target)
  suite_install_binary(${target} bin "$ORIGIN/../lib" ${ARGN})
endfunction()

# suite_install_binary(TARGET DESTINATION RUNPATH [COMPONENT c]): installs a
# program or shared library of the suite into DESTINATION, where RUNPATH
# (relative to $ORIGIN) leads to the suite's shared libraries. CMake's own
# install-time rewrite would need room in the build tree's RUNPATH, which it
# makes with empty entries (padding, and a trailing ':'), and the loader reads
# an empty entry as the working folder. So the file is installed as it is
# and its RUNPATH, when it has one (it links a shared library of the suite),
# is set once installed; the build tree's keeps only the absolute folders of
# those libraries.
function(suite_install_binary target destination runpath)
  cmake_parse_arguments(A "" "COMPONENT" "" ${ARGN})
  set(component)
  if(A_COMPONENT)
    set(component COMPONENT ${A_COMPONENT})
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} ${component})
  string(REPLACE "$" "\\\$" runpath "${runpath}")
  install(CODE "
    set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    set(runpath \"\")
    file(READ_ELF \"\${file}\" RUNPATH runpath)
    if(runpath)
      file(RPATH_SET FILE \"\${file}\" NEW_RPATH \"${runpath}\")
    endif()" ${component})
endfunction()

# suite_tests(NAME SOURCES ... [LIBS ...] [ENV k=v ...] [TIMEOUT s] [SHARDS n] [TIMING]
#             [RESOURCE_LOCK name] [RUN_SERIAL]):
# a GoogleTest program, run by CTest whole and with its tests in a random order
# (one CTest entry; with SHARDS, one entry per gtest shard). TIMEOUT (at least
# 1200 s) bounds an entry. TIMING marks a program whose tests bound times or races: such entries
# carry the label `timing`, run after the others and are what the optimised
# timing build (SUITE_TIMING_TESTS_ONLY: the others are left out of its `all`
# and of its CTest list) builds and runs. Entries sharing a
# RESOURCE_LOCK never run at once; RUN_SERIAL entries run alone.
function(suite_tests name)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RUN_SERIAL;TIMING" "TIMEOUT;RESOURCE_LOCK;SHARDS" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  suite_warnings(${name})
  suite_test_paths(${name})
  if(SUITE_TIMING_TESTS_ONLY AND NOT A_TIMING)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  # A whole program (or shard) may take long under the sanitizers; TIMEOUT
  # only raises the bound.
  if(NOT A_TIMEOUT OR A_TIMEOUT LESS 1200)
    set(A_TIMEOUT 1200)
  endif()
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  set(env ${A_ENV} SUITE_TEST_TIME_FACTOR=${SUITE_TEST_TIME_FACTOR})
  set(properties TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  if(A_TIMING)
    list(APPEND properties LABELS timing)
  endif()
  if(A_SHARDS GREATER 1)
    # Long programs start first.
    list(APPEND properties COST 1000)
  endif()
  foreach(shard RANGE 1 ${A_SHARDS})
    set(test ${name})
    set(shard_env "")
    if(A_SHARDS GREATER 1)
      set(test ${name}/${shard})
      math(EXPR index "${shard} - 1")
      set(shard_env GTEST_TOTAL_SHARDS=${A_SHARDS} GTEST_SHARD_INDEX=${index})
    endif()
    add_test(NAME ${test} COMMAND ${name} --gtest_shuffle --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES ${properties} ENVIRONMENT "${env};${shard_env}")
  endforeach()
endfunction()

# Tests and fuzz targets find the build's programs and the source tree's
# fixtures at run time (testing/SuitePaths.h), so that no object holds the
# absolute folder of the clone that built it and ccache can reuse it in
# another clone: a definition NAME="<build or source folder>/..." (or a
# generator expression naming a file of the build) becomes
# NAME=suite_build_path("relative path") or suite_source_path(...).
function(suite_test_paths target)
  target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/testing/SuitePaths.h")
  set_property(GLOBAL APPEND PROPERTY SUITE_PATH_TARGETS ${target})
endfunction()

function(target_compile_definitions target)
  get_property(relocatable GLOBAL PROPERTY SUITE_PATH_TARGETS)
  if(NOT target IN_LIST relocatable)
    _target_compile_definitions(${target} ${ARGN})
    return()
  endif()
  set(args "")
  foreach(arg IN LISTS ARGN)
    if(arg MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(key ${CMAKE_MATCH_1})
      set(value ${CMAKE_MATCH_2})
      string(FIND "${value}" "${PROJECT_BINARY_DIR}/" in_build)
      string(FIND "${value}" "${PROJECT_SOURCE_DIR}/" in_source)
      string(FIND "${value}" "$<" genex)
      if(genex EQUAL 0)
        set(arg "${key}=suite_build_path(\"$<PATH:RELATIVE_PATH,${value},${PROJECT_BINARY_DIR}>\")")
      elseif(in_build EQUAL 0)
        file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${value}")
        set(arg "${key}=suite_build_path(\"${rel}\")")
      elseif(in_source EQUAL 0)
        file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${value}")
        set(arg "${key}=suite_source_path(\"${rel}\")")
      endif()
    endif()
    list(APPEND args "${arg}")
  endforeach()
  _target_compile_definitions(${target} ${args})
endfunction()

# suite_fuzz_target(NAME SOURCES ... [LIBS ...]): a libFuzzer target, built only
# with SUITE_FUZZ (clang). Its seeds are fuzz/seeds/NAME/, its optional
# dictionary fuzz/NAME.dict, its regression inputs fuzz/regressions/NAME/;
# scripts/fuzz reads the list of targets from <build>/fuzz/targets.txt.
function(suite_fuzz_target name)
  if(NOT SUITE_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${A_SOURCES})
  set_target_properties(fuzz_${name} PROPERTIES OUTPUT_NAME ${name}
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/bin)
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_${name} PRIVATE ${A_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  suite_warnings(fuzz_${name})
  suite_test_paths(fuzz_${name})
  add_dependencies(fuzz fuzz_${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${name}\n")
endfunction()

# suite_kvx_messages(TARGETS program... FILES catalogue... [NO_INSTALL]): the
# framework catalogues (NAME.msg, NAME.rsc) of a module. At build time they
# are copied into msg/ beside each of the programs (where kx7group's
# catalogues look after KVX_MSG_PATH); `install` puts them in share/kvx/msg
# (not the test programs' own catalogues: NO_INSTALL).
function(suite_kvx_messages)
  cmake_parse_arguments(A "NO_INSTALL" "" "TARGETS;FILES" ${ARGN})
  set(sources "")
  foreach(file IN LISTS A_FILES)
    get_filename_component(abs ${file} ABSOLUTE)
    list(APPEND sources ${abs})
  endforeach()
  foreach(target IN LISTS A_TARGETS)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_kvx_messages.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/msg
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${sources} $<TARGET_FILE_DIR:${target}>/msg
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${sources}
      COMMENT "Catalogues of ${target}")
    add_custom_target(${target}_kvx_messages DEPENDS ${stamp})
    add_dependencies(${target} ${target}_kvx_messages)
  endforeach()
  if(NOT A_NO_INSTALL)
    install(FILES ${sources} DESTINATION share/kvx/msg)
  endif()
endfunction()
