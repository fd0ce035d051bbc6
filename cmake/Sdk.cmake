# The SDK, for programs that place Stamps themselves (docs/embedding.md), in the
# varkelon-dev package beside the varkelon package:
#   /usr/include/varkelon/...        the public headers, at their paths under src/, so a
#                                    program includes them as ours do:
#                                    #include "control/stamp.h"
#   /usr/lib/varkelon/lib*.a         the runtime's and the widgets' static libraries (the
#                                    core, DI_Varkelon.so, is the varkelon package's)
#   /usr/lib/<arch>/cmake/Varkelon/  find_package(Varkelon CONFIG): Varkelon::Core,
#                                    Varkelon::Runtime, Varkelon::Widgets
#   /usr/lib/<arch>/pkgconfig/       varkelon-core.pc, varkelon-runtime.pc,
#                                    varkelon-widgets.pc
#   Qt's plugins/designer/           the Designer plugin with the Stamp widget
include(CMakePackageConfigHelpers)
find_package(Qt6 REQUIRED COMPONENTS UiPlugin)

set(VARKELON_SDK_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/varkelon)
set(VARKELON_SDK_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Varkelon)
set(VARKELON_SDK_PCDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# Beside the core, in the package's private library folder.
set(VARKELON_SDK_LIBDIR lib/varkelon)

set_target_properties(DI_Varkelon PROPERTIES EXPORT_NAME Core)
set_target_properties(varkelon_sdk_runtime PROPERTIES EXPORT_NAME Runtime)
set_target_properties(varkelon_sdk_widgets PROPERTIES EXPORT_NAME Widgets)

# The targets of ours that `targets` link, themselves included, dependents before what
# they depend on; the core, a shared library, is left out (the package installs it).
function(varkelon_sdk_link_closure out)
  set(result)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo target)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" target "${target}")
    if(NOT TARGET ${target} OR target STREQUAL "DI_Varkelon")
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    if(imported)
      continue()
    endif()
    list(REMOVE_ITEM result ${target})
    list(APPEND result ${target})
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND todo ${links})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
# Each component in an export set of its own, so that find_package(Varkelon COMPONENTS
# Core) needs none of what the others need: Core (the shared core, installed with the
# programs), Runtime (every archive it links), Widgets (what it adds to the Runtime).
varkelon_sdk_link_closure(VARKELON_SDK_RUNTIME_TARGETS varkelon_sdk_runtime)
varkelon_sdk_link_closure(VARKELON_SDK_WIDGETS_TARGETS varkelon_sdk_widgets)
list(REMOVE_ITEM VARKELON_SDK_WIDGETS_TARGETS ${VARKELON_SDK_RUNTIME_TARGETS})
set(VARKELON_SDK_TARGETS ${VARKELON_SDK_RUNTIME_TARGETS} ${VARKELON_SDK_WIDGETS_TARGETS})
set(VARKELON_SDK_ARCHIVES ${VARKELON_SDK_TARGETS})
list(REMOVE_ITEM VARKELON_SDK_ARCHIVES varkelon_sdk_runtime varkelon_sdk_widgets)
# The Designer plugin is a shared object made of the widgets' archives.
set_target_properties(${VARKELON_SDK_ARCHIVES} PROPERTIES POSITION_INDEPENDENT_CODE ON)
install(TARGETS ${VARKELON_SDK_RUNTIME_TARGETS} EXPORT VarkelonRuntimeTargets
  ARCHIVE DESTINATION ${VARKELON_SDK_LIBDIR} COMPONENT dev)
install(TARGETS ${VARKELON_SDK_WIDGETS_TARGETS} EXPORT VarkelonWidgetsTargets
  ARCHIVE DESTINATION ${VARKELON_SDK_LIBDIR} COMPONENT dev)
# Without their debugging sections where the install strips (the package), as CMake
# strips the programs and the core.
foreach(archive IN LISTS VARKELON_SDK_ARCHIVES)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VARKELON_SDK_LIBDIR}/$<TARGET_FILE_NAME:${archive}>\")
endif()" COMPONENT dev)
endforeach()
foreach(component Core Runtime Widgets)
  install(EXPORT Varkelon${component}Targets NAMESPACE Varkelon::
    DESTINATION ${VARKELON_SDK_CMAKEDIR} COMPONENT dev)
endforeach()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VarkelonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/sdk/VarkelonConfig.cmake INSTALL_DESTINATION ${VARKELON_SDK_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/sdk/VarkelonConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/sdk/VarkelonConfig.cmake
  ${PROJECT_BINARY_DIR}/sdk/VarkelonConfigVersion.cmake
  DESTINATION ${VARKELON_SDK_CMAKEDIR} COMPONENT dev)

# The public headers: those a host includes, and every header of ours they include, found
# by following their includes (so none leaks that is not installed).
# The core's own: the control, and what a program without Qt gives it (the environment's
# server, PLC, clock and error sink; the error report).
set(VARKELON_SDK_ENTRY_HEADERS control/stamp.h platform/environment.h support/error_report.h
  platform/station_names.h platform/qt/core/headless_surface.h platform/qt/widgets/form_stamp_widget.h
  program/qt/program_run.h runtime/qt/exchange_runtime.h runtime/qt/host_start.h
  runtime/qt/station_set.h stations/stations.h)
file(GLOB runtime_headers RELATIVE ${PROJECT_SOURCE_DIR}/src CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/runtime/*.h)
file(GLOB views_headers RELATIVE ${PROJECT_SOURCE_DIR}/src CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/views/*.h)
list(APPEND VARKELON_SDK_ENTRY_HEADERS ${runtime_headers} ${views_headers})
set(VARKELON_SDK_HEADERS)
set(todo ${VARKELON_SDK_ENTRY_HEADERS})
while(todo)
  list(POP_FRONT todo header)
  if(header IN_LIST VARKELON_SDK_HEADERS OR NOT EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
    continue()  # a system or Qt header
  endif()
  list(APPEND VARKELON_SDK_HEADERS ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/${header} includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    list(APPEND todo ${included})
  endforeach()
endwhile()
list(SORT VARKELON_SDK_HEADERS)
foreach(header IN LISTS VARKELON_SDK_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES src/${header} DESTINATION ${VARKELON_SDK_INCLUDEDIR}/${folder} COMPONENT dev)
endforeach()

# pkg-config: the core, and the runtime's and widgets' archives in a group (the linker
# then needs no order among them); -fPIC as Qt asks of the code that uses it (its own
# .pc files do not say so). The prefix is the one installed into, written at install
# time: the RUNPATH a program gets is the core's folder itself (/usr/lib/varkelon),
# which the varkelon package alone makes, never one through the pkgconfig folder of the
# -dev package. With PKG_CONFIG_SYSROOT_DIR (an SDK unpacked into a scratch root) the
# paths of -I and -L are found there, while the RUNPATH, written out (pkg-config moves
# the variables into the root, not the text), stays the one of the machine it runs on.
set(pc_head "prefix=@VARKELON_PC_PREFIX@
libdir=\${prefix}/${VARKELON_SDK_LIBDIR}
includedir=\${prefix}/${VARKELON_SDK_INCLUDEDIR}
")
# varkelon_sdk_pc_install(NAME): NAME.pc from its template, with the install's prefix.
function(varkelon_sdk_pc_install name)
  install(CODE "set(VARKELON_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
configure_file(\"${PROJECT_BINARY_DIR}/sdk/${name}.pc.in\"
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VARKELON_SDK_PCDIR}/${name}.pc\" @ONLY)" COMPONENT dev)
endfunction()
# varkelon_sdk_pc(NAME DESCRIPTION REQUIRES TARGET [ARCHIVES OF A REQUIRED ONE...])
function(varkelon_sdk_pc name description requires target)
  varkelon_sdk_link_closure(archives ${target})
  list(REMOVE_ITEM archives varkelon_sdk_runtime varkelon_sdk_widgets ${ARGN})
  set(libs)
  foreach(archive IN LISTS archives)
    string(APPEND libs " -l:$<TARGET_FILE_NAME:${archive}>")
  endforeach()
  if(libs)
    set(libs "-L\${libdir} -Wl,--start-group${libs} -Wl,--end-group")
  endif()
  # Libraries named here, not by a .pc file: Debian's open62541.pc names its mbedTLS
  # libraries as "-l/usr/lib/...", which no linker takes.
  string(APPEND libs "${VARKELON_PC_LIBS_${name}}")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/sdk/${name}.pc.in CONTENT "${pc_head}
Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -fPIC
Libs: ${libs}
")
  varkelon_sdk_pc_install(${name})
endfunction()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/sdk/varkelon-core.pc.in CONTENT "${pc_head}
Name: varkelon-core
Description: the Stamp control of Varkelon, without a toolkit
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l:DI_Varkelon.so -Wl,-rpath,@VARKELON_PC_PREFIX@/${VARKELON_SDK_LIBDIR} -l${CMAKE_DL_LIBS}
")
varkelon_sdk_pc_install(varkelon-core)
set(VARKELON_PC_LIBS_varkelon-runtime " -lopen62541 -lmbedx509 -lmbedcrypto")
varkelon_sdk_pc(varkelon-runtime "the Varkelon runtime for hosts: backends, alarms, stations"
  "varkelon-core Qt6Core libmosquitto libmodbus" varkelon_sdk_runtime)
varkelon_sdk_pc(varkelon-widgets "the Stamp widget of Varkelon for Qt Widgets"
  "varkelon-runtime Qt6Widgets" varkelon_sdk_widgets ${VARKELON_SDK_RUNTIME_TARGETS})

# The Designer plugin: the Stamp widget in Designer's "Varkelon" group. In the build tree
# under bin/designer; installed into Qt's plugin folder, finding the core from there.
add_library(varkelon_designer MODULE src/platform/qt/designer/stamp_designer_plugin.cpp
  src/platform/qt/designer/stamp_designer_plugin.h)
target_link_libraries(varkelon_designer PRIVATE varkelon_qtwidgets Qt6::UiPlugin)
set(VARKELON_DESIGNER_DIR ${QT6_INSTALL_PLUGINS}/designer)
file(RELATIVE_PATH designer_to_core /prefix/${VARKELON_DESIGNER_DIR} /prefix/${VARKELON_SDK_LIBDIR})
set_target_properties(varkelon_designer PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin/designer
  INSTALL_RPATH "$ORIGIN/${designer_to_core}")
install(TARGETS varkelon_designer LIBRARY DESTINATION ${VARKELON_DESIGNER_DIR} COMPONENT dev)

# The package of the SDK: the varkelon package stays as it was (the files of no named
# component), varkelon-dev holds the rest.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME varkelon)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME varkelon-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The core's headers need nothing beyond the C++ library, so the -dev packages of the
# runtime and the widgets are recommended (apt installs them unless told not to): a
# program on Varkelon::Core alone builds on a machine without Qt's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "varkelon (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "qt6-base-dev, libmosquitto-dev, libmodbus-dev, \
nlohmann-json3-dev, libopen62541-1.4-dev, cmake, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The SDK, to place Stamp controls in programs of your own: the public headers, the\n\
static libraries of the runtime and the Qt widget, the CMake package\n\
(find_package(Varkelon CONFIG)), pkg-config files and a Qt Designer plugin that puts\n\
the Stamp widget on .ui forms.")

# The examples, for a machine builder to start from (docs/embedding.md).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/varkelon-dev/examples COMPONENT dev)

# Its tests (label sdk): installed into a scratch prefix, and from the packages, with the
# examples built against each (tests/sdk/sdk_test.sh).
add_test(NAME Sdk.InstalledPrefix COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/sdk/sdk_test.sh
  prefix ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
add_test(NAME Sdk.Packages COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/sdk/sdk_test.sh
  package ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test
  ${PROJECT_VERSION})
# Each builds with two compilers at a time.
set_tests_properties(Sdk.InstalledPrefix Sdk.Packages PROPERTIES LABELS sdk TIMEOUT 300
  PROCESSORS 2)
set_tests_properties(Sdk.Packages PROPERTIES FIXTURES_REQUIRED varkelon_package)
# In roots made of this machine: a program of pkg-config started where only the varkelon
# package is installed, and one on Varkelon::Core built where Qt's -dev packages are not
# (skipped where no mount namespace and overlay can be made); and the source tree taken
# into another project by add_subdirectory.
foreach(mode runtime-root core-alone)
  add_test(NAME Sdk.Root.${mode} COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/sdk/sdk_test.sh
    ${mode} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test
    ${PROJECT_VERSION})
  set_tests_properties(Sdk.Root.${mode} PROPERTIES LABELS sdk TIMEOUT 300 SKIP_RETURN_CODE 77
    FIXTURES_REQUIRED varkelon_package)
endforeach()
add_test(NAME Sdk.Subproject COMMAND /bin/bash ${PROJECT_SOURCE_DIR}/tests/sdk/sdk_test.sh
  subproject ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(Sdk.Subproject PROPERTIES LABELS sdk TIMEOUT 600 PROCESSORS 2)
# A sanitized build's archives need the sanitizers' runtime in what links them.
if(VARKELON_SANITIZE)
  set_tests_properties(Sdk.InstalledPrefix Sdk.Packages Sdk.Root.runtime-root Sdk.Root.core-alone
    Sdk.Subproject PROPERTIES ENVIRONMENT
    "CXXFLAGS=-fsanitize=address,undefined;LDFLAGS=-fsanitize=address,undefined")
endif()
