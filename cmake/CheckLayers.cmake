# Fails when a source includes a header from a higher layer, or Qt outside gui/.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
# A folder's floor is the number below; a file may include its own floor and those under it.
# A test folder keeps the floor of the folder it tests and may also use the test support
# and the simulator; a test folder of no layer (tests/sim) may use any floor but the window.
cmake_minimum_required(VERSION 3.21)

set(floors
  paths 0
  settings 1 resources 1
  link 2
  platform 3
  reader 4 bootmode 4 image 4
  controller 5
  app 6
  gui 7 cli 7)
set(window_floor 7)

list(LENGTH floors count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET floors ${i} folder)
  list(GET floors ${j} floor)
  set(floor_of_${folder} ${floor})
  list(APPEND folders ${folder})
endforeach()

set(problems "")
# Checks every source under dir as code of the given floor. helpers: folders it may also
# include whatever their floor (or none).
function(check_folder dir floor qt_allowed helpers)
  file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([a-z]+)/")
        set(target ${CMAKE_MATCH_1})
        if(target IN_LIST helpers)
          continue()
        elseif(NOT DEFINED floor_of_${target})
          string(APPEND problems "  ${source}: ${line} (no layer)\n")
        elseif(floor_of_${target} GREATER floor)
          string(APPEND problems
            "  ${source}: ${line} (floor ${floor_of_${target}} above ${floor})\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<Q[A-Za-z]*" AND NOT qt_allowed)
        string(APPEND problems "  ${source}: ${line} (Qt outside gui/)\n")
      endif()
    endforeach()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

foreach(folder IN LISTS folders)
  string(COMPARE EQUAL "${folder}" gui qt_allowed)
  check_folder(${folder} ${floor_of_${folder}} ${qt_allowed} "")
  if(IS_DIRECTORY ${SOURCE_DIR}/tests/${folder})
    check_folder(tests/${folder} ${floor_of_${folder}} ${qt_allowed} "support;sim")
  endif()
endforeach()
# The window's floor holds gui/ and cli/ alike: the tests of no layer stay below it.
math(EXPR below_window "${window_floor} - 1")
foreach(dir tests/sim tests/support)
  check_folder(${dir} ${below_window} FALSE "support;sim")
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that break the layers:\n${problems}")
endif()
