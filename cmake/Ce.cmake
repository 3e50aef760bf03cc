# Helpers shared by every folder.

# Warnings as errors on the project's own code.
add_library(ce_warnings INTERFACE)
target_compile_options(ce_warnings INTERFACE -Wall -Wextra -Werror)

# The link option that refuses a shared library with undefined references. In a fuzzer
# build the sanitizer runtime and the coverage counters live in the program that loads the
# library, so a library refers to them without defining them.
if(CE_SANITIZE STREQUAL "fuzzer")
  set(CE_NO_UNDEFINED "")
else()
  set(CE_NO_UNDEFINED -Wl,--no-undefined)
endif()

# Adds the CMakeLists.txt of each listed subfolder that has one.
function(ce_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# ce_add_driver(NAME target OUTPUT CellWatch SOURCES ... [LIBS ...])
# A driver library as the device loads it: a shared module named OUTPUT.so whose only
# exported symbols are the ones marked CE_EXPORT, with its own symbols bound inside it.
function(ce_add_driver)
  cmake_parse_arguments(D "" "NAME;OUTPUT" "SOURCES;LIBS" ${ARGN})
  add_library(${D_NAME} SHARED ${D_SOURCES})
  set_target_properties(${D_NAME} PROPERTIES
    PREFIX ""
    OUTPUT_NAME ${D_OUTPUT}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${D_NAME} PRIVATE -Wl,-Bsymbolic ${CE_NO_UNDEFINED})
  target_link_libraries(${D_NAME} PRIVATE ceplatform ce_warnings ${D_LIBS})
endfunction()

# ce_add_test(NAME target SOURCES ... [LIBS ...] [DEPENDS driver targets])
# A GoogleTest program registered with CTest, one CTest test per test case.
function(ce_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ce_warnings GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "CE_DRIVER_DIR=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
endfunction()

# ce_program_command(VAR target)
# Sets VAR to the command line with which a test starts one of the build's programs: the
# program itself, or in a cross build a script that runs it under the build's emulator
# (CMAKE_CROSSCOMPILING_EMULATOR), so that tests start it the same way on every build.
function(ce_program_command var target)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(quoted "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND quoted "'${word}' ")
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/emulated/${target})
  file(GENERATE OUTPUT ${script}
    CONTENT "#!/bin/sh\nexec ${quoted}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  set(${var} ${script} PARENT_SCOPE)
endfunction()
