# Install layout and the Debian package (`make package`):
#   /usr/bin/varkelon-host, varkelon-panel, and for commissioning varkelon-station-sim
#     and varkelon-plc-sim                     (RUNPATH $ORIGIN/../lib/varkelon)
#   /usr/lib/varkelon/DI_Varkelon.so, lang/     (the settings file lies beside it)
#   /etc/varkelon/DI_Varkelon.ini, stations     (the service's, conffiles)
#   /usr/lib/systemd/system/varkelon-host.service
#   /usr/share/doc/varkelon/README.md, stations.example, and docs/ as in the source
#     tree, so the README's links and pictures work where it is installed
#   /usr/share/man/                             (every program's page and varkelon(5))
# The SDK goes into a package of its own beside it, varkelon-dev (cmake/Sdk.cmake).

set(VARKELON_LIBDIR lib/varkelon)
set(VARKELON_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(VARKELON_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})

install(TARGETS DI_Varkelon EXPORT VarkelonCoreTargets LIBRARY DESTINATION ${VARKELON_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lang/ DESTINATION ${VARKELON_LIBDIR}/lang)
# The simulators ship with the hosts: the docs commission a line with them, and they
# need nothing the hosts do not.
set(VARKELON_PROGRAMS varkelon-host varkelon-panel varkelon-station-sim varkelon-plc-sim
  varkelon-plant)
set_target_properties(${VARKELON_PROGRAMS} PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${VARKELON_LIBDIR}")
install(TARGETS ${VARKELON_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${PROJECT_SOURCE_DIR}/packaging/varkelon-host.service.in
  ${PROJECT_BINARY_DIR}/packaging/varkelon-host.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/conffiles.in
  ${PROJECT_BINARY_DIR}/packaging/conffiles @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/varkelon-host.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/DI_Varkelon.ini ${PROJECT_SOURCE_DIR}/packaging/stations
  DESTINATION ${VARKELON_SYSCONFDIR}/varkelon)

set(VARKELON_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/varkelon)
install(FILES README.md DESTINATION ${VARKELON_DOCDIR})
file(GLOB VARKELON_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png
  ${PROJECT_SOURCE_DIR}/docs/*.st)
install(FILES ${VARKELON_DOCS} DESTINATION ${VARKELON_DOCDIR}/docs)
# The plant's view: the payloads' schemas beside the docs that link them, the alert
# rules and the dashboard where Prometheus and Grafana are pointed at them.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/schema DESTINATION ${VARKELON_DOCDIR}/docs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/varkelon-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/varkelon/prometheus)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/grafana/varkelon-plant.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/varkelon/grafana)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mosquitto/plant-bridge.conf
  ${CMAKE_SOURCE_DIR}/packaging/mosquitto/plant-broker.acl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/varkelon/mosquitto)
install(FILES packaging/stations DESTINATION ${VARKELON_DOCDIR} RENAME stations.example)

# Manual pages: the programs' from their --help (the option table is the one source)
# with the sections of docs/man/*.h2m, the settings file's from docs/varkelon.5.md.
find_program(HELP2MAN help2man REQUIRED)
find_program(PANDOC pandoc REQUIRED)
find_program(GZIP gzip REQUIRED)
find_program(SED sed REQUIRED)
set(MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(MAN_PAGES)
set(summary_varkelon-host "the Varkelon station interface without a screen")
set(summary_varkelon-panel "the Varkelon operator panel")
set(summary_varkelon-station-sim "inspection stations on an MQTT broker, for commissioning")
set(summary_varkelon-plc-sim "a PLC on Modbus TCP running the simulated PLC program")
set(summary_varkelon-plant "one status page for a plant of Varkelon lines")
# Every '-' of the text as roff's "\-", which man shows as an ASCII hyphen in every
# locale (a plain '-' may become U+2010), so an option copied from a page works; roff
# requests (lines that begin with '.' or "'") stay as they are. No hyphenation either:
# a word broken at the end of a line gets a U+2010, also in the middle of an option.
set(MAN_ASCII_HYPHENS -e "/^[.']/!s/\\\\-/-/g" -e "/^[.']/!s/-/\\\\-/g" -e "/^\\.TH /a .nh"
  -e "s/^\\.hy$/.nh/")
foreach(program ${VARKELON_PROGRAMS})
  set(page ${MAN_DIR}/${program}.1)
  # The simulators have no --version of their own: they are of the hosts' version.
  set(version)
  if(program MATCHES "-sim$")
    set(version --version-string=${PROJECT_VERSION})
  endif()
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MAN_DIR}
    COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary_${program}} ${version}
      --include=${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m --output=${page}
      $<TARGET_FILE:${program}>
    COMMAND ${SED} -i ${MAN_ASCII_HYPHENS} ${page}
    COMMAND ${GZIP} -9nf ${page}
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND MAN_PAGES ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# Without pandoc's typography ("--" would become an en dash).
add_custom_command(OUTPUT ${MAN_DIR}/varkelon.5.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${MAN_DIR}
  COMMAND ${PANDOC} --standalone --from=markdown-smart --to=man
    --output=${MAN_DIR}/varkelon.5 ${PROJECT_SOURCE_DIR}/docs/varkelon.5.md
  COMMAND ${SED} -i ${MAN_ASCII_HYPHENS} ${MAN_DIR}/varkelon.5
  COMMAND ${GZIP} -9nf ${MAN_DIR}/varkelon.5
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/varkelon.5.md ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Manual page varkelon(5)"
  VERBATIM)
list(APPEND MAN_PAGES ${MAN_DIR}/varkelon.5.gz)
install(FILES ${MAN_DIR}/varkelon.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
add_custom_target(man_pages ALL DEPENDS ${MAN_PAGES})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varkelon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "station interface between a packing machine's PLC and its inspection stations")
set(CPACK_PACKAGE_DESCRIPTION
  "One Stamp control per station carries data and handshake arrays between the PLC and the\n\
station, keeps a status code in the PLC and shows the link's state. varkelon-host runs\n\
as a systemd service with health and metrics over HTTP; varkelon-panel is the operator\n\
panel.")
set(CPACK_PACKAGE_CONTACT "Varkelon maintainers <varkelon@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-qpa-plugins, fonts-dejavu-core")
# Its own: varkelon-dev has no conffiles and no scripts.
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Its tests: the package built once from this build tree (fixture package_build), then
# unpacked or installed into scratch roots.
add_test(NAME package_build
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B ${PROJECT_BINARY_DIR}/package-test
    --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP varkelon_package TIMEOUT 300)
file(GLOB PACKAGE_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/package/*.cpp)
add_executable(varkelon_package_tests ${PACKAGE_TEST_SOURCES} ${PROJECT_SOURCE_DIR}/tests/test.cpp)
target_include_directories(varkelon_package_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(varkelon_package_tests PRIVATE varkelon_runtime_modbus varkelon_runtime_mqtt
  varkelon_runtime GTest::gtest GTest::gtest_main)
target_compile_definitions(varkelon_package_tests PRIVATE
  VARKELON_PACKAGE_DIR="${PROJECT_BINARY_DIR}/package-test"
  VARKELON_VERSION="${PROJECT_VERSION}")
gtest_discover_tests(varkelon_package_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 180 FIXTURES_REQUIRED varkelon_package)
