# The DLLs VX7Update.exe runs on, copied stripped beside the programs in the build tree (so
# the window and its tests run from there, under Wine too) and installed into the .zip
# from there: Qt, its Windows platform plugin and style, and the MinGW runtime that Qt
# and the window share. No deployment tool: the list is short and fixed.

get_target_property(vx7_qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT vx7_qt_core_dll)
  get_target_property(vx7_qt_core_dll Qt6::Core IMPORTED_LOCATION)
endif()
get_filename_component(vx7_qt_bin ${vx7_qt_core_dll} DIRECTORY)
get_filename_component(vx7_qt_plugins ${vx7_qt_bin}/../plugins ABSOLUTE)

set(vx7_qt_dlls Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll)
set(vx7_qt_plugin_dlls platforms/qwindows.dll styles/qwindowsvistastyle.dll)

set(vx7_runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The MinGW runtime ${dll} was not found beside ${CMAKE_CXX_COMPILER}")
  endif()
  get_filename_component(path ${path} ABSOLUTE)
  list(APPEND vx7_runtime_dlls ${path})
endforeach()

find_program(VX7_MINGW_STRIP NAMES x86_64-w64-mingw32-strip REQUIRED)

# Copies $1 (absolute) stripped to bin/$2 and adds the output to vx7_copied.
set(vx7_copied)
function(vx7_copy_stripped source relative)
  set(output ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${relative})
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${VX7_MINGW_STRIP} --strip-unneeded -o ${output} ${source}
    DEPENDS ${source} VERBATIM)
  set(vx7_copied ${vx7_copied} ${output} PARENT_SCOPE)
endfunction()

set(vx7_shipped)
foreach(dll ${vx7_qt_dlls})
  vx7_copy_stripped(${vx7_qt_bin}/${dll} ${dll})
  list(APPEND vx7_shipped ${dll})
endforeach()
foreach(dll ${vx7_qt_plugin_dlls})
  vx7_copy_stripped(${vx7_qt_plugins}/${dll} ${dll})
  list(APPEND vx7_shipped ${dll})
endforeach()
foreach(path ${vx7_runtime_dlls})
  get_filename_component(dll ${path} NAME)
  vx7_copy_stripped(${path} ${dll})
  list(APPEND vx7_shipped ${dll})
endforeach()
if(VX7_BUILD_TESTS)
  # The window's tests run through QtTest; it does not go into the .zip.
  vx7_copy_stripped(${vx7_qt_bin}/Qt6Test.dll Qt6Test.dll)
endif()
add_custom_target(vx7qtruntime ALL DEPENDS ${vx7_copied})
add_dependencies(VX7Update vx7qtruntime)

foreach(dll ${vx7_shipped})
  get_filename_component(subdir ${dll} DIRECTORY)
  install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll} DESTINATION ./${subdir})
endforeach()
