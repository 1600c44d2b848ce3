# What the Debian package holds and how CPack builds it: the tool, the
# simulated chip, their manual pages, the README, the udev rules for the
# serial ports, the station service and its log rotation, and the window's
# desktop entry and icon.
include(GNUInstallDirs)

set(QV_PACKAGE_NAME quorvel-batch-download-tool)
set(QV_PACKAGE_MAINTAINER "quorvel production tools <production-tools@quorvel.example>"
    CACHE STRING "Maintainer named in the Debian package")

set(QV_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QV_PACKAGE_NAME})
set(QV_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The changelog entry of this version, dated reproducibly (SOURCE_DATE_EPOCH
# when set).
string(TIMESTAMP QV_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${QV_PACKAGING_OUT}/changelog @ONLY)
foreach(page quorvel_batch_download_tool.1 quorvel_chip_sim.1)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${page}.in ${QV_PACKAGING_OUT}/${page} @ONLY)
endforeach()

# Manual pages and the changelog are shipped compressed, without a time stamp
# in the gzip header, so that two builds of one version are the same.
set(QV_COMPRESSED)
foreach(file quorvel_batch_download_tool.1 quorvel_chip_sim.1 changelog)
  add_custom_command(OUTPUT ${QV_PACKAGING_OUT}/${file}.gz
    COMMAND gzip -9n -c ${QV_PACKAGING_OUT}/${file} > ${QV_PACKAGING_OUT}/${file}.gz
    DEPENDS ${QV_PACKAGING_OUT}/${file}
    VERBATIM)
  list(APPEND QV_COMPRESSED ${QV_PACKAGING_OUT}/${file}.gz)
endforeach()
add_custom_target(qv_package_files ALL DEPENDS ${QV_COMPRESSED})

install(TARGETS quorvel_batch_download_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quorvel_chip_sim)
  install(TARGETS quorvel_chip_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${QV_PACKAGING_OUT}/quorvel_batch_download_tool.1.gz ${QV_PACKAGING_OUT}/quorvel_chip_sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${QV_DOC_DIR})
install(FILES ${QV_PACKAGING_OUT}/changelog.gz DESTINATION ${QV_DOC_DIR})
# What joins the stations to a line's engines (README, "A line of stations").
install(FILES ${CMAKE_CURRENT_LIST_DIR}/line/quorvel.rules.yml ${CMAKE_CURRENT_LIST_DIR}/line/quorvel.rules.test.yml
  ${CMAKE_CURRENT_LIST_DIR}/line/quorvel-records.sql ${CMAKE_CURRENT_LIST_DIR}/line/quorvel-records.rsyslog.conf
  DESTINATION ${QV_DOC_DIR}/examples/line)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-quorvel-batch-download-tool.rules DESTINATION lib/udev/rules.d)
# The headless station as a service, one instance per /etc/quorvel/<name>.conf,
# and the rotation of its logs.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvel-station@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvel-station.logrotate DESTINATION /etc/logrotate.d
        RENAME quorvel-station)
if(QV_WITH_QT)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${QV_PACKAGE_NAME}.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/${QV_PACKAGE_NAME}.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch firmware download tool for quorvel Q7 and Q8 chips")
set(CPACK_PACKAGE_DESCRIPTION
    "Downloads one firmware image (Intel HEX, plain binary or signed image) into
many quorvel microcontrollers at once, one channel per serial port, through
the chips' boot loader. It runs as a window for operators or unattended from
the command line, and comes with a simulated chip for trying it out.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's display plugin is loaded at run time, out of shlibdeps' sight;
# the command-line mode does without it.
if(QV_WITH_QT)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-qpa-plugins)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files under /etc are the administrator's once installed: an upgrade asks
# before it replaces an edited one.
file(WRITE ${QV_PACKAGING_OUT}/conffiles "/etc/logrotate.d/quorvel-station\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_PACKAGING_OUT}/conffiles)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
