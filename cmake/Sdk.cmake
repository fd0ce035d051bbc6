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

# What a host links: the runtime with the backends and the simulation it chooses among,
# and the widgets on top of it.
add_library(varkelon_sdk_runtime INTERFACE)
target_link_libraries(varkelon_sdk_runtime INTERFACE varkelon_runtime_qt)
add_library(varkelon_sdk_widgets INTERFACE)
target_link_libraries(varkelon_sdk_widgets INTERFACE varkelon_qtwidgets)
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
varkelon_sdk_link_closure(VARKELON_SDK_TARGETS varkelon_sdk_runtime varkelon_sdk_widgets)
set(VARKELON_SDK_ARCHIVES ${VARKELON_SDK_TARGETS})
list(REMOVE_ITEM VARKELON_SDK_ARCHIVES varkelon_sdk_runtime varkelon_sdk_widgets)
# The Designer plugin is a shared object made of the widgets' archives.
set_target_properties(${VARKELON_SDK_ARCHIVES} PROPERTIES POSITION_INDEPENDENT_CODE ON)
install(TARGETS ${VARKELON_SDK_TARGETS} EXPORT VarkelonTargets
  ARCHIVE DESTINATION ${VARKELON_SDK_LIBDIR} COMPONENT dev)
# Without their debugging sections where the install strips (the package), as CMake
# strips the programs and the core.
foreach(archive IN LISTS VARKELON_SDK_ARCHIVES)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VARKELON_SDK_LIBDIR}/$<TARGET_FILE_NAME:${archive}>\")
endif()" COMPONENT dev)
endforeach()
install(EXPORT VarkelonTargets NAMESPACE Varkelon:: DESTINATION ${VARKELON_SDK_CMAKEDIR}
  COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VarkelonConfig.cmake.in
  ${CMAKE_BINARY_DIR}/sdk/VarkelonConfig.cmake INSTALL_DESTINATION ${VARKELON_SDK_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/VarkelonConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/sdk/VarkelonConfig.cmake
  ${CMAKE_BINARY_DIR}/sdk/VarkelonConfigVersion.cmake
  DESTINATION ${VARKELON_SDK_CMAKEDIR} COMPONENT dev)

# The public headers: those a host includes, and every header of ours they include, found
# by following their includes (so none leaks that is not installed).
set(VARKELON_SDK_ENTRY_HEADERS control/stamp.h platform/qt/core/headless_surface.h
  platform/qt/widgets/form_stamp_widget.h program/qt/program_run.h runtime/qt/exchange_runtime.h
  runtime/qt/host_start.h stations/stations.h)
file(GLOB runtime_headers RELATIVE ${CMAKE_SOURCE_DIR}/src CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/runtime/*.h)
list(APPEND VARKELON_SDK_ENTRY_HEADERS ${runtime_headers})
set(VARKELON_SDK_HEADERS)
set(todo ${VARKELON_SDK_ENTRY_HEADERS})
while(todo)
  list(POP_FRONT todo header)
  if(header IN_LIST VARKELON_SDK_HEADERS OR NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${header})
    continue()  # a system or Qt header
  endif()
  list(APPEND VARKELON_SDK_HEADERS ${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${header})
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/${header} includes REGEX "^#include \"")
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
# .pc files do not say so). Relocatable: the prefix is found from the file's place.
file(RELATIVE_PATH pc_to_prefix /prefix/${VARKELON_SDK_PCDIR} /prefix)
set(pc_head "prefix=\${pcfiledir}/${pc_to_prefix}
libdir=\${prefix}/${VARKELON_SDK_LIBDIR}
includedir=\${prefix}/${VARKELON_SDK_INCLUDEDIR}
")
function(varkelon_sdk_pc name description requires)
  varkelon_sdk_link_closure(archives ${ARGN})
  list(REMOVE_ITEM archives varkelon_sdk_runtime varkelon_sdk_widgets)
  set(libs)
  foreach(archive IN LISTS archives)
    string(APPEND libs " \${libdir}/$<TARGET_FILE_NAME:${archive}>")
  endforeach()
  if(libs)
    set(libs "-Wl,--start-group${libs} -Wl,--end-group")
  endif()
  # Libraries named here, not by a .pc file: Debian's open62541.pc names its mbedTLS
  # libraries as "-l/usr/lib/...", which no linker takes.
  string(APPEND libs "${VARKELON_PC_LIBS_${name}}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/sdk/${name}.pc CONTENT "${pc_head}
Name: ${name}
Description: ${description}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -fPIC
Libs: ${libs}
")
  install(FILES ${CMAKE_BINARY_DIR}/sdk/${name}.pc DESTINATION ${VARKELON_SDK_PCDIR} COMPONENT dev)
endfunction()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/sdk/varkelon-core.pc CONTENT "${pc_head}
Name: varkelon-core
Description: the Stamp control of Varkelon, without a toolkit
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: \${libdir}/DI_Varkelon.so -Wl,-rpath,\${libdir} -l${CMAKE_DL_LIBS}
")
install(FILES ${CMAKE_BINARY_DIR}/sdk/varkelon-core.pc DESTINATION ${VARKELON_SDK_PCDIR}
  COMPONENT dev)
set(VARKELON_PC_LIBS_varkelon-runtime " -lopen62541 -lmbedx509 -lmbedcrypto")
varkelon_sdk_pc(varkelon-runtime "the Varkelon runtime for hosts: backends, alarms, stations"
  "varkelon-core Qt6Core libmosquitto libmodbus" varkelon_sdk_runtime)
varkelon_sdk_pc(varkelon-widgets "the Stamp widget of Varkelon for Qt Widgets"
  "varkelon-core Qt6Widgets" varkelon_sdk_widgets)

# The Designer plugin: the Stamp widget in Designer's "Varkelon" group. In the build tree
# under bin/designer; installed into Qt's plugin folder, finding the core from there.
add_library(varkelon_designer MODULE src/platform/qt/designer/stamp_designer_plugin.cpp
  src/platform/qt/designer/stamp_designer_plugin.h)
target_link_libraries(varkelon_designer PRIVATE varkelon_qtwidgets Qt6::UiPlugin)
set(VARKELON_DESIGNER_DIR ${QT6_INSTALL_PLUGINS}/designer)
file(RELATIVE_PATH designer_to_core /prefix/${VARKELON_DESIGNER_DIR} /prefix/${VARKELON_SDK_LIBDIR})
set_target_properties(varkelon_designer PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/designer
  INSTALL_RPATH "$ORIGIN/${designer_to_core}")
install(TARGETS varkelon_designer LIBRARY DESTINATION ${VARKELON_DESIGNER_DIR} COMPONENT dev)

# The package of the SDK: the varkelon package stays as it was (the files of no named
# component), varkelon-dev holds the rest.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME varkelon)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME varkelon-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "varkelon (= ${PROJECT_VERSION}), qt6-base-dev, \
libmosquitto-dev, libmodbus-dev, nlohmann-json3-dev, libopen62541-1.4-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "cmake, pkg-config")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "The SDK, to place Stamp controls in programs of your own: the public headers, the\n\
static libraries of the runtime and the Qt widget, the CMake package\n\
(find_package(Varkelon CONFIG)), pkg-config files and a Qt Designer plugin that puts\n\
the Stamp widget on .ui forms.")

# Its tests (label sdk): installed into a scratch prefix, and from the packages, with the
# examples built against each (tests/sdk/sdk_test.sh).
add_test(NAME Sdk.InstalledPrefix COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/tests/sdk/sdk_test.sh
  prefix ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
add_test(NAME Sdk.Packages COMMAND /bin/bash ${CMAKE_SOURCE_DIR}/tests/sdk/sdk_test.sh
  package ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/package-test
  ${PROJECT_VERSION})
# Each builds with two compilers at a time.
set_tests_properties(Sdk.InstalledPrefix Sdk.Packages PROPERTIES LABELS sdk TIMEOUT 300
  PROCESSORS 2)
# A sanitized build's archives need the sanitizers' runtime in what links them.
if(VARKELON_SANITIZE)
  set_tests_properties(Sdk.InstalledPrefix Sdk.Packages PROPERTIES ENVIRONMENT
    "CXXFLAGS=-fsanitize=address,undefined;LDFLAGS=-fsanitize=address,undefined")
endif()
set_tests_properties(Sdk.Packages PROPERTIES FIXTURES_REQUIRED varkelon_package)
