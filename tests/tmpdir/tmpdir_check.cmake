# The temporary folder the tests run with (TMPDIR), before and after them.
#   cmake -DDIR=<folder> -DMODE=prepare|check -P tmpdir_check.cmake
# Each test process works in a folder of its own in it, qv-run-<pid>, and
# removes it when it exits; one that was killed (its time-out, a crash)
# leaves it behind, and it is removed here.
#   prepare: makes the folder and removes what dead test processes left.
#   check:   the same, then fails for anything else left (files written
#            directly into the temporary folder, folders of something other
#            than a test process), listing and removing it, and removes the
#            folder.
if(NOT DIR OR NOT MODE)
  message(FATAL_ERROR "usage: cmake -DDIR=<folder> -DMODE=prepare|check -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

file(MAKE_DIRECTORY "${DIR}")
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${DIR}" "${DIR}/*" "${DIR}/.*")
set(dead)
set(left)
foreach(name IN LISTS entries)
  if(name STREQUAL "." OR name STREQUAL ".." OR name STREQUAL "")
    continue()
  endif()
  if(name MATCHES "^qv-run-([0-9]+)$")
    if(EXISTS "/proc/${CMAKE_MATCH_1}")
      continue() # a test process that still runs
    endif()
    list(APPEND dead "${name}")
  else()
    list(APPEND left "${name}")
  endif()
  file(REMOVE_RECURSE "${DIR}/${name}")
endforeach()
if(dead)
  list(JOIN dead ", " names)
  message(STATUS "removed what killed test processes left: ${names}")
endif()

if(MODE STREQUAL "prepare")
  if(left)
    list(JOIN left ", " names)
    message(STATUS "removed what an earlier run left in ${DIR}: ${names}")
  endif()
  return()
endif()

file(GLOB rest LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
if(NOT rest)
  file(REMOVE_RECURSE "${DIR}")
endif()
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the tests left these in the temporary folder ${DIR} (now removed):\n  ${names}")
endif()
