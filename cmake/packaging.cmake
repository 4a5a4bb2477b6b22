# The Debian package (make package): the program and its window module in /usr/lib/orvinex
# (the program finds the module beside itself; /usr/bin/orvinex points there), the default
# word list, the systemd units and the window's desktop entry.
set(ORVINEX_PACKAGING ${CMAKE_CURRENT_SOURCE_DIR}/packaging)

install(TARGETS orvinex RUNTIME DESTINATION lib/orvinex)
if(TARGET orvinex_desktop)
  install(TARGETS orvinex_desktop LIBRARY DESTINATION lib/orvinex)
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../lib/orvinex/orvinex ${CMAKE_BINARY_DIR}/packaging/orvinex SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orvinex DESTINATION bin)
install(PROGRAMS ${ORVINEX_PACKAGING}/orvinex-window DESTINATION bin)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/data/违禁词.txt DESTINATION share/orvinex)
install(FILES ${ORVINEX_PACKAGING}/orvinex.service ${ORVINEX_PACKAGING}/orvinex@.service
  DESTINATION lib/systemd/system)
install(FILES ${ORVINEX_PACKAGING}/orvinex.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${ORVINEX_PACKAGING}/copyright DESTINATION share/doc/orvinex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvinex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "Orvinex maintainers <maintainers@orvinex.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "QQ group manager, a client of a OneBot v11 implementation")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvinex connects to a OneBot v11 implementation (NapCat, LLOneBot,
Lagrange.OneBot) over its forward WebSocket server and manages QQ groups: word
checks, verification, black and white lists, rankings, timed messages and more.
It runs with a window (orvinex-window) or as a systemd service (orvinex.service,
orvinex@NAME.service).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: the libraries of the program; the window's (GTK, WebKit) are only recommended, so a
# server without a desktop does not pull them in. Worked out when the package is made.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(ORVINEX_PACKAGE_PROGRAM $<TARGET_FILE:orvinex>)
set(ORVINEX_PACKAGE_MODULE $<$<TARGET_EXISTS:orvinex_desktop>:$<TARGET_FILE:orvinex_desktop>>)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/project_config.cmake
  CONTENT "set(ORVINEX_PACKAGE_PROGRAM \"${ORVINEX_PACKAGE_PROGRAM}\")
set(ORVINEX_PACKAGE_MODULE \"${ORVINEX_PACKAGE_MODULE}\")
include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/package_depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/project_config.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORVINEX_PACKAGING}/postinst ${ORVINEX_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
