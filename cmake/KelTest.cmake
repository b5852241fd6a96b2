# kel_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL unit|integration|e2e]
#              [TIMEOUT <s>] [ENV <VAR=value...>] [WRAPPER <command...>] [NO_MAIN])
#
# One GoogleTest executable registered as one CTest test. WRAPPER runs the executable through
# another program (umockdev-wrapper, for instance).
function(kel_add_test name)
  cmake_parse_arguments(T "NO_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV;WRAPPER" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()
