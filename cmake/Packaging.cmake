# Install layout and the Debian package.
#
#   cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-package && (cd build-package && cpack -G DEB)
#
# tools/package.sh does exactly this. The package installs the executable,
# the applications-menu entry with its icon, the man page, a systemd user unit
# that runs the agent headless, and the documentation.

include(GNUInstallDirs)

set(KEMVAR_PACKAGE_NAME kemvar-agent)
set(KEMVAR_ICON_DIR ${PROJECT_SOURCE_DIR}/shell/resources)
set(KEMVAR_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)

find_program(KEMVAR_GZIP gzip REQUIRED)

install(TARGETS KemvarAgentApp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The core library and the window's module, in a directory of their own that
# the executable finds relative to itself.
install(TARGETS kemvar_core LIBRARY DESTINATION ${KEMVAR_PRIVATE_LIBDIR})
if(TARGET kemvar_desktop)
    install(TARGETS kemvar_desktop LIBRARY DESTINATION ${KEMVAR_PRIVATE_LIBDIR})
endif()

# The man page carries the project version. Debian wants it compressed,
# without a time stamp in the gzip header so that two builds give the same bytes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/KemvarAgentApp.1 ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1 @ONLY)
add_custom_command(
    OUTPUT ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1.gz
    COMMAND ${KEMVAR_GZIP} -9 -n -c ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1 > ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1.gz
    DEPENDS ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1
    VERBATIM)
add_custom_target(kemvar_man_page ALL DEPENDS ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1.gz)
install(FILES ${KEMVAR_PACKAGING_DIR}/KemvarAgentApp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The units name the executable and the user guide by their installed paths.
set(KEMVAR_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KEMVAR_DOCDIR ${CMAKE_INSTALL_FULL_DATADIR}/doc/${KEMVAR_PACKAGE_NAME})
configure_file(${PROJECT_SOURCE_DIR}/packaging/kemvar-agent.service.in
               ${KEMVAR_PACKAGING_DIR}/kemvar-agent.service @ONLY)
# The template: one agent per robot, the instance naming its settings directory.
configure_file(${PROJECT_SOURCE_DIR}/packaging/kemvar-agent@.service.in
               ${KEMVAR_PACKAGING_DIR}/kemvar-agent@.service @ONLY)
# systemd looks for user units in <prefix>/lib/systemd/user, never in the
# multiarch library directory.
install(FILES ${KEMVAR_PACKAGING_DIR}/kemvar-agent.service ${KEMVAR_PACKAGING_DIR}/kemvar-agent@.service
        DESTINATION lib/systemd/user)

install(FILES packaging/kemvar-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The window's own icon, under the name the menu entry asks for: the drawing
# for any size, and the pixel versions for menus that prefer them.
install(FILES ${KEMVAR_ICON_DIR}/KemvarAgentApp.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kemvar-agent.svg)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${KEMVAR_ICON_DIR}/KemvarAgentApp-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kemvar-agent.png)
endforeach()

install(FILES README.md CHANGELOG.md docs/USER_GUIDE.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${KEMVAR_PACKAGE_NAME})

# The package. Library dependencies come from dpkg-shlibdeps (package
# dpkg-dev); what the agent needs beyond its libraries is listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KEMVAR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kemvar")
set(CPACK_PACKAGE_CONTACT "Kemvar Agent maintainers <kemvar-agent@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bridge between a hospital service robot and the HWN information system")
set(CPACK_PACKAGE_DESCRIPTION
    "Kemvar Agent runs beside a hospital service robot. It answers the robot's
requests arriving over an MQTT broker by calling the HWN hospital information
system's HTTPS API, relays HWN's patient calls pushed over TCP to the robot,
and registers itself with HWN at start.

The package provides the desktop application with its tray icon, a headless
mode for servers, and a systemd user unit that runs the headless agent.")
# Package files live under /usr; the unit above was configured with the same prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# HTTPS to HWN is checked against the system's certificate authorities.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# A broker on the same machine is the usual set-up; the window's Korean texts
# need a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto-clients")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
