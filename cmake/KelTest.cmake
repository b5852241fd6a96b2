# kel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL unit|integration|e2e]
#              [TIMEOUT <s>] [ENV <VAR=value...>] [WRAPPER <command...>] [ARGS <args...>]
#              [NO_MAIN])
#
# One GoogleTest executable registered as one CTest test. WRAPPER runs the executable through
# another program (umockdev-wrapper, for instance); ARGS go to the executable.
function(kel_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV;WRAPPER;ARGS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kel_test_support GTest::gmock GTest::gtest
                                                Threads::Threads)
  if(NOT T_NO_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}> ${T_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# kel_add_android_bp_test(<name> BLUEPRINT <Android.bp> MODULE <module> TARGETS <targets...>)
#
# Two tests of what the Android tree builds: <name>, that the srcs of the module in the
# Android.bp are exactly the sources CMake compiles into the targets; and <name>_platform_only,
# that those sources compile against the stand-ins with their extras hidden (the define
# KEL_HIDE_STANDIN_EXTRAS, which the stand-in headers honour), so that a call to a facility the
# platform lacks fails the suite. The second compiles the object library <name>_platform_only
# (not part of the build) with the commands of compile_commands.json, syntax only.
function(kel_add_android_bp_test name)
  cmake_parse_arguments(T "" "BLUEPRINT;MODULE" "TARGETS" ${ARGN})
  set(sources)
  foreach(target IN LISTS T_TARGETS)
    get_target_property(target_sources ${target} SOURCES)
    list(APPEND sources ${target_sources})
  endforeach()
  list(JOIN sources "," source_list)
  kel_add_test(${name} SOURCES ${PROJECT_SOURCE_DIR}/testing/common/android_bp_test.cc)
  target_compile_definitions(${name} PRIVATE KEL_BP_SOURCES="${source_list}"
                                             KEL_BP_FILE="${T_BLUEPRINT}" KEL_BP_MODULE="${T_MODULE}")

  add_library(${name}_platform_only OBJECT EXCLUDE_FROM_ALL ${sources})
  foreach(target IN LISTS T_TARGETS)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(libraries)
      target_link_libraries(${name}_platform_only PRIVATE ${libraries})
    endif()
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      get_target_property(values ${target} ${property})
      if(values)
        set_property(TARGET ${name}_platform_only APPEND PROPERTY ${property} ${values})
      endif()
    endforeach()
  endforeach()
  target_compile_definitions(${name}_platform_only PRIVATE KEL_HIDE_STANDIN_EXTRAS)
  add_test(NAME ${name}_platform_only
           COMMAND ${CMAKE_COMMAND} -DCOMMANDS=${CMAKE_BINARY_DIR}/compile_commands.json
                   -DOBJECTS=${name}_platform_only.dir
                   -P ${PROJECT_SOURCE_DIR}/cmake/CompileSyntaxOnly.cmake)
  set_tests_properties(${name}_platform_only PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

# kel_tests_leave_nothing(<name>)
#
# The tests of the calling folder make their files under a directory of their own (TMPDIR, kept
# short: socket paths are made under it) and must leave it empty, also when they fail: a last
# test, <name>_tests_leave_nothing, fails naming whatever is left there, and removes it.
function(kel_tests_leave_nothing name)
  string(MD5 hash "${CMAKE_BINARY_DIR}/${name}")
  string(SUBSTRING "${hash}" 0 8 hash)
  set(dir "/tmp/kel-${hash}")
  get_property(tests DIRECTORY PROPERTY TESTS)
  add_test(NAME ${name}_temp_dir
           COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DSTART=1
                   -P ${PROJECT_SOURCE_DIR}/cmake/LeftBehind.cmake)
  add_test(NAME ${name}_tests_leave_nothing
           COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -P ${PROJECT_SOURCE_DIR}/cmake/LeftBehind.cmake)
  set_tests_properties(${name}_temp_dir PROPERTIES FIXTURES_SETUP ${name}_temp LABELS unit)
  set_tests_properties(${name}_tests_leave_nothing PROPERTIES FIXTURES_CLEANUP ${name}_temp
                                                              LABELS unit)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT TMPDIR=${dir})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${name}_temp)
  endforeach()
endfunction()
