# The directory a folder's tests make their files under (kel_tests_leave_nothing):
#   cmake -DDIR=<dir> -DSTART=1 -P LeftBehind.cmake   makes it empty
#   cmake -DDIR=<dir> -P LeftBehind.cmake             fails when the tests left anything in it,
#                                                     which goes either way
if(START)
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
file(REMOVE_RECURSE "${DIR}")
if(left)
  list(JOIN left "\n  " left)
  message(FATAL_ERROR "The tests left behind:\n  ${left}")
endif()
