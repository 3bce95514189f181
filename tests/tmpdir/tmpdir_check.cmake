# The temporary folder the tests run with (TMPDIR), before and after them.
#   cmake -DDIR=<folder> -DBUILD=<build folder> -DMODE=prepare|check -P tmpdir_check.cmake
# Each test process works in a folder of its own in it, qv-run-<pid>, and
# removes it when it exits; one that was killed (its time-out, a crash)
# leaves it behind, and it is removed here.
#   prepare: makes the folder and removes what dead test processes left;
#            removes the folders of build trees that are gone (a run killed
#            whole leaves its folder, which no later run of its build can
#            then remove). The folder names its build tree in .build-dir.
#   check:   the same, then fails for anything else left (files written
#            directly into the temporary folder, folders of something other
#            than a test process), listing and removing it, and removes the
#            folder.
if(NOT DIR OR NOT BUILD OR NOT MODE)
  message(FATAL_ERROR "usage: cmake -DDIR=<folder> -DBUILD=<build folder> -DMODE=prepare|check -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(marker ".build-dir")

if(MODE STREQUAL "prepare")
  get_filename_component(parent "${DIR}" DIRECTORY)
  file(GLOB others LIST_DIRECTORIES true "${parent}/qv-tests-*")
  foreach(other IN LISTS others)
    if(NOT other STREQUAL DIR AND IS_DIRECTORY "${other}" AND EXISTS "${other}/${marker}")
      file(READ "${other}/${marker}" other_build)
      if(NOT IS_DIRECTORY "${other_build}")
        file(REMOVE_RECURSE "${other}")
        message(STATUS "removed the temporary folder of a build tree that is gone: ${other}")
      endif()
    endif()
  endforeach()
endif()

file(MAKE_DIRECTORY "${DIR}")
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${DIR}" "${DIR}/*" "${DIR}/.*")
set(dead)
set(left)
foreach(name IN LISTS entries)
  if(name STREQUAL "." OR name STREQUAL ".." OR name STREQUAL "" OR name STREQUAL marker)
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
  file(WRITE "${DIR}/${marker}" "${BUILD}")
  if(left)
    list(JOIN left ", " names)
    message(STATUS "removed what an earlier run left in ${DIR}: ${names}")
  endif()
  return()
endif()

file(GLOB rest LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
list(REMOVE_ITEM rest "${DIR}/${marker}")
if(NOT rest)
  file(REMOVE_RECURSE "${DIR}")
endif()
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the tests left these in the temporary folder ${DIR} (now removed):\n  ${names}")
endif()
