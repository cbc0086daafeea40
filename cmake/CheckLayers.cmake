# Fails when a source includes a header from a higher layer, or Qt outside gui/.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
# A folder's floor is the number below; a file may include its own floor and those under it.
set(floors
  paths 0
  settings 1 resources 1
  link 2
  platform 3
  reader 4 bootmode 4 image 4
  controller 5
  app 6
  gui 7 cli 7)

set(floor_of_)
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
foreach(folder IN LISTS folders)
  file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*\"([a-z]+)/")
        set(target ${CMAKE_MATCH_1})
        if(DEFINED floor_of_${target} AND floor_of_${target} GREATER floor_of_${folder})
          string(APPEND problems "  ${source}: ${line} (floor ${floor_of_${target}} above ${floor_of_${folder}})\n")
        elseif(NOT DEFINED floor_of_${target})
          string(APPEND problems "  ${source}: ${line} (no layer)\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<Q[A-Za-z]*" AND NOT folder STREQUAL "gui")
        string(APPEND problems "  ${source}: ${line} (Qt outside gui/)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Includes that break the layers:\n${problems}")
endif()
