# Debian packages with CPack (`cpack -G DEB` in a build tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the libraries go to the multiarch directory):
#   libsentrel1      the plug-in and support library
#   libsentrel-dev   headers, development link, sentrel.pc, CMake package
#   libpostvane1     libpostvane with the engine library beside it
#   libpostvane-dev  headers, development link, postvane.pc, CMake package
#   sentrel-tools    sentrel-demo, postvane-send, postvane-send-demo and their manual pages
# Dependencies on the C and C++ libraries come from dpkg-shlibdeps; those between these
# packages are written here, since dpkg-shlibdeps only knows installed packages.
set(VEM_DEB_PACKAGES
  sentrel-runtime libsentrel1
  sentrel-dev libsentrel-dev
  postvane-runtime libpostvane1
  postvane-dev libpostvane-dev
  tools sentrel-tools)
set(VEM_DEB_MAINTAINER "sentrel developers <maintainers@sentrel.invalid>")
set(VEM_DEB_DATE "Sun, 13 Dec 2026 09:00:00 +0000")

# Every package carries its copyright file and, being a native package, its changelog.
set(VEM_DEB_DOC_DIR ${CMAKE_BINARY_DIR}/debian-doc)
file(MAKE_DIRECTORY ${VEM_DEB_DOC_DIR})
file(WRITE ${VEM_DEB_DOC_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: sentrel\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026 The sentrel and postvane developers\n"
  "License: Apache-2.0\n"
  " Licensed under the Apache License, Version 2.0 (the \"License\"); you may not use\n"
  " this software except in compliance with the License.\n"
  " .\n"
  " On Debian systems, the full text of the Apache License, Version 2.0 can be found\n"
  " in the file `/usr/share/common-licenses/Apache-2.0'.\n")
file(WRITE ${VEM_DEB_DOC_DIR}/changelog
  "sentrel (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${PROJECT_VERSION}; the project's CHANGELOG.md lists the changes.\n"
  "\n"
  " -- ${VEM_DEB_MAINTAINER}  ${VEM_DEB_DATE}\n")
execute_process(COMMAND gzip -9nf ${VEM_DEB_DOC_DIR}/changelog COMMAND_ERROR_IS_FATAL ANY)
while(VEM_DEB_PACKAGES)
  list(POP_FRONT VEM_DEB_PACKAGES component package)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_FILE_NAME DEB-DEFAULT)
  install(FILES ${VEM_DEB_DOC_DIR}/copyright ${VEM_DEB_DOC_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()

set(CPACK_PACKAGE_NAME sentrel)
set(CPACK_PACKAGE_VENDOR "sentrel developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEM_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL sentrel-runtime sentrel-dev postvane-runtime postvane-dev tools)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Packages carry stripped copies; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
# Library packages: a shlibs file for packages built against them, and the ldconfig
# trigger (CPack's generated maintainer scripts call ldconfig as well).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${VEM_DEB_DOC_DIR}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_SENTREL-RUNTIME_PACKAGE_CONTROL_EXTRA ${VEM_DEB_DOC_DIR}/triggers)
set(CPACK_DEBIAN_POSTVANE-RUNTIME_PACKAGE_CONTROL_EXTRA ${VEM_DEB_DOC_DIR}/triggers)
# Every package is built from this one tree: the same version throughout.
set(VEM_DEB_SAME "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_SENTREL-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_SENTREL-RUNTIME_DESCRIPTION
  "NetFlow v9 exporter plug-in and support library\n"
  "libsentrel is a plug-in that a telemetry host loads with dlopen. It keeps\n"
  "the opaque events of the NetFlow application from the host's data pages,\n"
  "reassembles events that arrive in chunks and sends each NetFlow v9 packet\n"
  "to a collector over UDP, whole or re-cut to a maximum packet size. It also\n"
  "exports the host framework's support library: string dictionary, logging,\n"
  "number parsers, string utilities and a NetFlow v9 field catalogue.")

set(CPACK_DEBIAN_SENTREL-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SENTREL-DEV_PACKAGE_DEPENDS "libsentrel1 ${VEM_DEB_SAME}")
set(CPACK_COMPONENT_SENTREL-DEV_DESCRIPTION
  "NetFlow v9 exporter plug-in and support library (development files)\n"
  "The C headers of libsentrel under /usr/include/sentrel, its development\n"
  "link, a pkg-config file and a CMake package (find_package(sentrel CONFIG)).")

set(CPACK_DEBIAN_POSTVANE-RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_POSTVANE-RUNTIME_DESCRIPTION
  "MessagePack forwarding library with an embedded log engine\n"
  "libpostvane hands MessagePack buffers to an embedded log engine\n"
  "(libpvengine, shipped beside it) through a Unix-datagram doorbell; the\n"
  "engine sends the records to an output such as the forward protocol or\n"
  "standard output. It also exports a byte ring buffer.")

set(CPACK_DEBIAN_POSTVANE-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_POSTVANE-DEV_PACKAGE_DEPENDS "libpostvane1 ${VEM_DEB_SAME}")
set(CPACK_COMPONENT_POSTVANE-DEV_DESCRIPTION
  "MessagePack forwarding library with an embedded log engine (development files)\n"
  "The C headers of libpostvane under /usr/include/postvane, its development\n"
  "link, a pkg-config file and a CMake package (find_package(postvane CONFIG)).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "libsentrel1 ${VEM_DEB_SAME}, libpostvane1 ${VEM_DEB_SAME}")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "tools for the NetFlow exporter plug-in and the forwarding library\n"
  "sentrel-demo loads the exporter plug-in like a host, feeds it synthesised\n"
  "NetFlow v9 events and checks what a collector receives. postvane-send\n"
  "forwards JSON lines or MessagePack through libpostvane; postvane-send-demo\n"
  "forwards a built-in sample to standard output.")
# The project's own libraries, found where the build put them; their packages are
# named in the dependencies above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)

include(CPack)
