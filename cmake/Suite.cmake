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

# suite_program(NAME SOURCES ... [LIBS ...]): one deliverable.
function(suite_program name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  suite_warnings(${name})
endfunction()

# suite_tests(NAME SOURCES ... [LIBS ...] [ENV k=v ...] [TIMEOUT s] [RESOURCE_LOCK name] [RUN_SERIAL]):
# a GoogleTest program run through CTest; tests sharing a RESOURCE_LOCK never run at once,
# and RUN_SERIAL tests run alone.
function(suite_tests name)
  if(NOT SUITE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  suite_warnings(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # The environment is given through a launcher: gtest_discover_tests would split
  # a list of ENVIRONMENT values into separate properties.
  if(A_ENV)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${A_ENV}")
  endif()
  set(properties TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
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
