# Two Debian packages, one per CPack component:
#   prnflash      the updater: the program and its libraries, prnfind,
#                 prnstatus, prncfg, prnfleet, man pages, desktop entry and
#                 icon, the example package configuration, and the tmpfiles.d
#                 entry that makes the shared lock folder /run/lock/prnflash.
#   prnflash-lab  what tests and demonstrations need: the simulated printers
#                 (prnsim, prnusbsim), the virtual printer LAN (prnlab), the
#                 private CUPS scheduler (prncups), prnfwgen, prnwatch and the
#                 demonstration (prnflash-demo). It brings umockdev and a CUPS
#                 scheduler with it; installing the updater brings neither.
# Programs and libraries live in one folder under /usr/lib (each finds its
# libraries beside itself through RUNPATH $ORIGIN); /usr/bin holds relative
# links into it.
#   cmake --build --preset default --target package   (or: bash scripts/package.sh)
include(GNUInstallDirs)

set(PRNFLASH_PKG_LIBDIR "lib/prnflash")

# Which package each built program or library goes into. A target this build
# does not have is left out, so a new program only has to be listed here.
set(_ship_prnflash prnflash prnnet prndev prnusb prnfind prnstatus prncfg prnfleet)
set(_ship_lab prnsim prnusbsim prncups prnfwgen prnwatch)
# The ones a person runs by name get a /usr/bin link and a man page (docs/man/).
set(_path_prnflash prnflash prnfind prnstatus prncfg prnfleet)
set(_path_lab prnsim prnwatch prnlab prnflash-demo)
# Scripts, not targets: installed below, linked and given their pages here.
set(_scripts prnlab prnflash-demo)

# /usr/bin entries are relative links into the folder, made in the build tree
# and installed as links.
set(_links ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${_links})
find_program(GZIP_PROGRAM gzip REQUIRED)

foreach(_c prnflash lab)
  foreach(_t ${_ship_${_c}})
    if(TARGET ${_t})
      install(TARGETS ${_t}
        RUNTIME DESTINATION ${PRNFLASH_PKG_LIBDIR} COMPONENT ${_c}
        LIBRARY DESTINATION ${PRNFLASH_PKG_LIBDIR} COMPONENT ${_c})
      # Everything in the folder finds its neighbours first, nothing else.
      set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  foreach(_t ${_path_${_c}})
    if(NOT TARGET ${_t} AND NOT _t IN_LIST _scripts)
      continue()
    endif()
    file(CREATE_LINK ../${PRNFLASH_PKG_LIBDIR}/${_t} ${_links}/${_t} SYMBOLIC)
    install(FILES ${_links}/${_t} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${_c})
    # Man pages, compressed reproducibly (no name or time stamp in the header).
    set(_src ${PROJECT_SOURCE_DIR}/docs/man/${_t}.1)
    set(_gz ${CMAKE_BINARY_DIR}/man/${_t}.1.gz)
    add_custom_command(OUTPUT ${_gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${GZIP_PROGRAM} -9 -n -c ${_src} > ${_gz}
      DEPENDS ${_src} VERBATIM)
    list(APPEND _man_pages ${_gz})
    install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_c})
  endforeach()
endforeach()

# Both packages carry the same copyright and changelog (one source package).
set(_changelog_gz ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${_changelog_gz}
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${PROJECT_SOURCE_DIR}/resources/desktop/changelog.Debian > ${_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/resources/desktop/changelog.Debian VERBATIM)
add_custom_target(prnflash_package_docs ALL DEPENDS ${_man_pages} ${_changelog_gz})
install(FILES resources/desktop/copyright ${_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash COMPONENT prnflash)
install(FILES resources/desktop/copyright ${_changelog_gz}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash-lab COMPONENT lab)

# The updater's own files.
install(FILES resources/desktop/prnflash.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT prnflash)
install(FILES resources/desktop/prnflash.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT prnflash)
install(FILES docs/examples/prnflash.cfg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash/examples COMPONENT prnflash)
# The fleet across sites: an Ansible inventory and playbook around prnfleet.
install(FILES docs/examples/ansible/README.md docs/examples/ansible/fleet.yml docs/examples/ansible/inventory.yml
  docs/examples/ansible/inventory-lab.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash/examples/ansible COMPONENT prnflash)
# The family's shared lock folder, made at boot (and at installation, by the
# postinst) owned by root, so that no user who happens to create it first owns it.
install(FILES resources/desktop/prnflash.tmpfiles
  DESTINATION lib/tmpfiles.d RENAME prnflash.conf COMPONENT prnflash)

# The lab: the virtual printer LAN and the demonstration, so both run from the
# installed files (prnlab, prnflash-demo). The demonstration keeps its own copy
# of the example configuration: /usr/share/doc may be left out of an installation.
install(PROGRAMS lab/lan/lab.sh DESTINATION ${PRNFLASH_PKG_LIBDIR} RENAME prnlab COMPONENT lab)
install(PROGRAMS scripts/prnflash-demo DESTINATION ${PRNFLASH_PKG_LIBDIR} COMPONENT lab)
install(PROGRAMS scripts/demo-all.sh scripts/demo-run.sh scripts/demo-usb-run.sh scripts/demo-fleet-run.sh
  scripts/isolated.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/prnflash/demo COMPONENT lab)
install(FILES scripts/demo-common.sh scripts/demo-printers.ini scripts/demo-usb-printers.ini
  scripts/demo-fleet-printers.ini
  docs/examples/prnflash.cfg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/prnflash/demo COMPONENT lab)
install(FILES lab/lan/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash-lab
  RENAME README.prnlab.md COMPONENT lab)
install(FILES lab/prnsim/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash-lab
  RENAME README.prnsim.md COMPONENT lab)
install(FILES lab/prnusbsim/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/prnflash-lab
  RENAME README.prnusbsim.md COMPONENT lab)

set(CPACK_GENERATOR "DEB")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL prnflash lab)
set(CPACK_PACKAGE_NAME "prnflash")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_CONTACT "prnflash maintainers <maintainers@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/bin")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
set(_full_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# The first line of each description is its summary.
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_NAME "prnflash")
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PRNFLASH_DESCRIPTION
  "firmware updater for Quillar multifunction laser printers\n\
prnflash finds the family's printers on the network (SNMPv1 discovery) or on\n\
USB, checks that each printer's state allows an update, streams the firmware\n\
package to it and follows the printer while it restarts. It runs as a wizard\n\
on the desktop or without a window from the command line; prnfleet updates\n\
many printers at once and records every attempt.\n\
.\n\
The package also holds the printer-network library libprnnet, the USB\n\
libraries libprndev and libprnusb, and tools to find printers, read their\n\
status and prepare firmware packages.")
# libcups is opened at run time (the program's queue list and libprnusb's
# queue lookup), so no binary names it for the computed dependencies.
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_DEPENDS "libcups2")
# The wizard takes the words of its Back, Next, Finish and Cancel buttons from
# Qt's translations (English without them).
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_RECOMMENDS "qt6-translations-l10n")
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_SUGGESTS "prnflash-lab")
# Its postinst makes /run/lock/prnflash at once (systemd-tmpfiles).
set(CPACK_DEBIAN_PRNFLASH_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/resources/desktop/postinst")

set(CPACK_DEBIAN_LAB_PACKAGE_NAME "prnflash-lab")
set(CPACK_DEBIAN_LAB_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_LAB_DESCRIPTION
  "simulated printers and a virtual printer LAN for prnflash\n\
Tools to test and demonstrate prnflash without real printers: prnsim\n\
(simulated network printers: SNMPv1 agent, raw print port, update cycle,\n\
faults), prnusbsim (simulated USB printers through umockdev), prnlab (a\n\
virtual LAN of simulated printers in private network namespaces), prncups (a\n\
private CUPS scheduler), prnfwgen (test firmware images), prnwatch (a\n\
progress window on the command line) and prnflash-demo, the demonstration.")
# The programs need prnflash's libraries of the same build; the demonstration
# needs the device emulation's wrapper, the ip command and a CUPS scheduler
# with its administration commands.
set(CPACK_DEBIAN_LAB_PACKAGE_DEPENDS
  "prnflash (= ${_full_version}), umockdev, iproute2, cups-daemon, cups-client")
include(CPack)
