# The Debian package: prnflash and its libraries in one folder under /usr/lib
# (the program finds its libraries beside itself through RUNPATH $ORIGIN), a
# launcher and the tools in /usr/bin as links into that folder, man pages, a
# desktop entry and icon, and an example package configuration.
#   cmake --build --preset default --target package   (or: bash scripts/package.sh)
include(GNUInstallDirs)

set(PRNFLASH_PKG_LIBDIR "lib/prnflash")
set(PRNFLASH_PKG_DOCDIR "share/doc/prnflash")

# Programs and libraries that ship, when this build has them.
set(_ship_programs prnflash prnsim prnfind prnstatus prnwatch prncfg prnfwgen prnusbsim prncups)
set(_ship_libraries prnnet prndev prnusb)
set(_tools_in_path prnsim prnfind prnstatus prnwatch prncfg)
foreach(_t ${_ship_programs} ${_ship_libraries})
  if(TARGET ${_t})
    install(TARGETS ${_t}
      RUNTIME DESTINATION ${PRNFLASH_PKG_LIBDIR}
      LIBRARY DESTINATION ${PRNFLASH_PKG_LIBDIR})
    # Everything in the folder finds its neighbours first, nothing else.
    set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()

# /usr/bin entries are relative links into the folder, made in the build tree
# and installed as links.
set(_links ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${_links})
foreach(_t prnflash ${_tools_in_path} prnflash-demo)
  file(CREATE_LINK ../${PRNFLASH_PKG_LIBDIR}/${_t} ${_links}/${_t} SYMBOLIC)
  install(FILES ${_links}/${_t} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# The virtual printer LAN and the demonstration, so it runs from the installed
# files (prnflash-demo).
install(PROGRAMS tools/lab/lab.sh DESTINATION ${PRNFLASH_PKG_LIBDIR} RENAME prnlab)
install(PROGRAMS scripts/prnflash-demo DESTINATION ${PRNFLASH_PKG_LIBDIR})
install(PROGRAMS scripts/demo-all.sh scripts/demo-run.sh scripts/demo-usb-run.sh scripts/isolated.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/prnflash/demo)
install(FILES scripts/demo-common.sh scripts/demo-printers.ini scripts/demo-usb-printers.ini
  DESTINATION ${CMAKE_INSTALL_DATADIR}/prnflash/demo)

# Man pages, compressed reproducibly (no name or time stamp in the header).
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(_m prnflash prnsim prnfind prnstatus prnwatch prncfg prnflash-demo)
  set(_src ${PROJECT_SOURCE_DIR}/docs/man/${_m}.1)
  set(_gz ${CMAKE_BINARY_DIR}/man/${_m}.1.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${_src} > ${_gz}
    DEPENDS ${_src} VERBATIM)
  list(APPEND _man_pages ${_gz})
  install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(_changelog_gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${_changelog_gz}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/desktop/changelog.Debian > ${_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/desktop/changelog.Debian VERBATIM)
add_custom_target(prnflash_package_docs ALL DEPENDS ${_man_pages} ${_changelog_gz})

install(FILES resources/desktop/prnflash.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES resources/desktop/prnflash.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES resources/desktop/copyright ${_changelog_gz} DESTINATION ${PRNFLASH_PKG_DOCDIR})
install(FILES docs/examples/prnflash.cfg DESTINATION ${PRNFLASH_PKG_DOCDIR}/examples)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "prnflash")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_CONTACT "prnflash maintainers <maintainers@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Quillar multifunction laser printers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "prnflash finds the family's printers on the network (SNMPv1 discovery) or on\n\
USB, checks that each printer's state allows an update, streams the firmware\n\
package to it and follows the printer while it restarts. It runs as a wizard\n\
on the desktop or without a window from the command line.\n\
.\n\
The package also holds the printer-network library libprnnet, the USB\n\
libraries libprndev and libprnusb, and tools to find printers, read their\n\
status and simulate printers for testing.")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcups is opened at run time (the program's queue list and libprnusb's
# queue lookup), so no binary names it for the computed dependencies.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcups2")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/bin")
# The demonstration needs the ip command, the device emulation's wrapper and a
# CUPS scheduler; the wizard needs a display only when it runs, and takes the
# words of its Back, Next, Finish and Cancel buttons from Qt's translations
# (English without them).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "iproute2, umockdev, cups-daemon, cups-client, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
