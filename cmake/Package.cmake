# The Debian package (scripts/package; cpack -G DEB in a build folder):
#   /opt/dazavud/dazavud                  the executable; ZORVENTIAS.INI is written beside it
#   /lib/systemd/system/dazavud.service   the unit (deploy/dazavud.service)
#   /etc/dazavud/dazavud.env              the environment example, mode 0600, a conffile
#   /usr/share/doc/dazavud/               copyright and changelog
#   /usr/share/doc/dazavud/examples/haproxy/  the load balancer set-up (deploy/haproxy)
# The maintainer scripts in deploy/debian make the user "dazavud" and the
# folders it may write; dependencies come from dpkg-shlibdeps.

install(TARGETS dazavud RUNTIME DESTINATION opt/dazavud COMPONENT server)
install(FILES deploy/dazavud.service DESTINATION lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT server)
install(FILES deploy/dazavud.env DESTINATION etc/dazavud
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT server)
# The load balancer set-up for several instances, for the balancer's machine.
install(FILES deploy/haproxy/dazavud.cfg deploy/haproxy/haproxy.default
        DESTINATION usr/share/doc/dazavud/examples/haproxy
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT server)
install(FILES deploy/debian/copyright DESTINATION usr/share/doc/dazavud
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT server)
install(FILES deploy/debian/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME dazavud PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT server)
# A native package's changelog, compressed as Debian ships them (gzip -9n).
execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/deploy/debian/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/deploy/debian/changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION usr/share/doc/dazavud
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dazavud)
set(CPACK_PACKAGE_VENDOR dazavud)
set(CPACK_PACKAGE_CONTACT "dazavud maintainers <dazavud@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "table-ordering HTTP server for restaurants")
set(CPACK_PACKAGE_DESCRIPTION
    "The waiters' devices call it over HTTP to open tables, add and cancel items and\n have tickets printed on receipt printers; it keeps every record in the\n restaurant's PostgreSQL back office. Runs as the systemd service dazavud.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, locales")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Build, inspect, install, run and purge the package on this machine: root
# and dpkg only, skipped otherwise (tests/package/run says why); once, not
# again in the sanitizer builds.
if(DAZAVUD_TESTS AND NOT DAZAVUD_SANITIZE)
  add_test(NAME debian_package
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/run ${CMAKE_BINARY_DIR})
  set_tests_properties(debian_package PROPERTIES
    FIXTURES_REQUIRED dz_pg RUN_SERIAL TRUE TIMEOUT 600 SKIP_RETURN_CODE 77
    ENVIRONMENT DAZAVUD_TEST_PGHOST=${CMAKE_BINARY_DIR}/pgtest)
endif()
