# The layer check passes on a tree of the real layout, and fails with the offending line
# named for each kind of break.
#   cmake -DCHECK=<CheckLayers.cmake> -DWORK_DIR=<scratch> -P CheckLayersRefuses.cmake
function(run_check tree expect_failure expected_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_failure AND result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree with ${expected_text}")
  endif()
  if(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "the check refused a sound tree:\n${err}")
  endif()
  if(expect_failure AND NOT err MATCHES "${expected_text}")
    message(FATAL_ERROR "the check did not name ${expected_text}:\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(tree ${WORK_DIR}/tree)
file(WRITE ${tree}/link/SerialLink.h "#include \"settings/EnvSettings.h\"\n#include <vector>\n")
file(WRITE ${tree}/controller/FlashWrRXCont.h "#include \"reader/ReaderProtocol.h\"\n")
file(WRITE ${tree}/gui/QtClockPump.h "#include <QObject>\n#include \"app/MainWindowState.h\"\n")
file(WRITE ${tree}/tests/gui/WindowTest.cpp "#include <QTest>\n#include \"support/Fixture.h\"\n")
run_check(${tree} FALSE "")

set(cases
  "reader/ReaderProtocol.h|#include \"controller/FlashWrRXCont.h\"|floor 5 above 4"
  "settings/Config.cpp|#include \"link/SerialLink.h\"|floor 2 above 1"
  "app/Window.cpp|#include <QWidget>|Qt outside gui/"
  "tests/link/LinkTest.cpp|#include \"app/MainWindowState.h\"|floor 6 above 2"
  "tests/sim/SimTest.cpp|#include \"gui/QtClockPump.h\"|floor 7 above 6"
  "link/Stray.cpp|#include \"nowhere/Thing.h\"|no layer")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(GET fields 2 expected)
  set(broken ${WORK_DIR}/broken)
  file(REMOVE_RECURSE ${broken})
  file(COPY ${tree}/ DESTINATION ${broken})
  file(WRITE ${broken}/${file} "${line}\n")
  run_check(${broken} TRUE "${file}: ${line} \\(${expected}\\)")
endforeach()
