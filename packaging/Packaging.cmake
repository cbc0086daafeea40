# Install rules and packages: a .deb on Linux, a .zip of the console tool on Windows.
include(GNUInstallDirs)

set(VX7_PACKAGE_NAME vx7update)

if(UNIX)
  install(TARGETS vx7update-cli vx7sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(VX7_GUI)
    install(TARGETS VX7Update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/vx7update.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/vx7update.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps)
  endif()
  # The licence, and the notices of what the programs carry from others.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VX7_PACKAGE_NAME})
  # The demo values only fit the simulated module; a real configuration comes with the
  # product and goes to /etc/vx7update/ or ~/.config/vx7update/.
  install(FILES ${CMAKE_SOURCE_DIR}/config/vx7update-demo.ini
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VX7_PACKAGE_NAME}/examples
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # The collector as a service, its settings a configuration file of the package's.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/vx7update-collect.service
          DESTINATION /lib/systemd/system)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/vx7update-collect.default
          DESTINATION /etc/default RENAME vx7update-collect)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/default/vx7update-collect\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
  # Debian wants a compressed changelog in the package's documentation folder.
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
  file(WRITE ${changelog}
       "${VX7_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
       "  * Package of VX7Update ${PROJECT_VERSION}.\n\n"
       " -- VX7Update maintainers <maintainers@users.noreply.c-seed-d7a5c255.example>  "
       "Tue, 15 Dec 2026 00:00:00 +0000\n")
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9nkf ${changelog}
    DEPENDS ${changelog} VERBATIM)
  add_custom_target(vx7changelog ALL DEPENDS ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VX7_PACKAGE_NAME})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${VX7_PACKAGE_NAME})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies come from the libraries the programs link (Qt among them).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER
      "VX7Update maintainers <maintainers@users.noreply.c-seed-d7a5c255.example>")
  set(CPACK_STRIP_FILES ON)
endif()

if(WIN32)
  # A folder to unpack anywhere: the console tool and the window (with the DLLs it runs on,
  # see QtWindowsRuntime.cmake), a sample configuration to fill in and save as
  # vx7update.ini beside the programs, a short read-me, the licence and the notices of
  # what the programs carry from others, with those licences' texts.
  install(TARGETS vx7update-cli RUNTIME DESTINATION .)
  install(FILES ${CMAKE_SOURCE_DIR}/config/vx7update-demo.ini DESTINATION .
          RENAME vx7update-sample.ini)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/README-windows.txt DESTINATION .
          RENAME README.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/NOTICES-windows.txt DESTINATION .
          RENAME NOTICES.txt)
  if(VX7_GUI)
    install(TARGETS VX7Update RUNTIME DESTINATION .)
  endif()
  if(MINGW)
    # The cross build's records of the MinGW runtime and the JSON library, as Debian ships
    # them, and those of the Qt it built.
    install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses
            RENAME gcc-runtime-copyright.txt)
    install(FILES /usr/share/doc/mingw-w64-common/copyright DESTINATION licenses
            RENAME mingw-w64-copyright.txt)
    install(FILES /usr/share/doc/nlohmann-json3-dev/copyright DESTINATION licenses
            RENAME nlohmann-json-copyright.txt)
    if(VX7_GUI)
      install(DIRECTORY ${vx7_qt_bin}/../licenses/ DESTINATION licenses)
    endif()
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME ${VX7_PACKAGE_NAME})
  set(CPACK_PACKAGE_FILE_NAME ${VX7_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_STRIP_FILES ON)
endif()

set(CPACK_PACKAGE_VENDOR "VX7Update")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware update tool for VX7 RFID reader/writer modules")
# CPack puts the summary in front as the synopsis line.
set(CPACK_PACKAGE_DESCRIPTION
    "Updates the firmware of VX7 RFID reader/writer modules (model G715N8HX)\n"
    "over a serial port, with a Japanese Qt user interface (VX7Update), a\n"
    "console tool for production lines (vx7update-cli) and a simulated\n"
    "module (vx7sim).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
include(CPack)
