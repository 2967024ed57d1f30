# Install rules: the three libraries with their soname links, the public headers under
# include/sentrel/ and include/postvane/, pkg-config files, CMake package files, the tools
# and their manual pages. Components: sentrel-runtime, sentrel-dev, postvane-runtime,
# postvane-dev, tools (cmake/packaging.cmake turns each into one Debian package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS sentrel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sentrel-runtime NAMELINK_COMPONENT sentrel-dev)
install(TARGETS postvane
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT postvane-runtime NAMELINK_COMPONENT postvane-dev)
# The engine sits beside libpostvane, which finds it through its RUNPATH $ORIGIN. Hosts
# never link it themselves, so there is no development link.
install(TARGETS pvengine
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT postvane-runtime NAMELINK_SKIP)

# Public headers. In the source tree they include each other by their folder
# ("support/vem_export.h"); the installed copies, all in one folder, include their
# neighbours by file name. The copies are written at configure time.
set(VEM_SENTREL_HEADERS
  support/vem_export.h support/vem_dict.h support/vem_log.h support/vem_logger.h
  support/vem_numbers.h support/vem_strings.h
  events/vem_data_page.h events/vem_opaque_events.h
  exporter/vem_exporter.h exporter/vem_netflow_fields.h)
set(VEM_POSTVANE_HEADERS
  forwarder/postvane.h forwarder/lwrb.h engine/include/raw_msgpack_wire.h)
# The engine library's interface; not installed (hosts reach the engine through libpostvane),
# but it is what the ABI baseline of libpvengine covers.
set(VEM_PVENGINE_HEADERS engine/include/pv_engine.h)

function(vem_install_headers folder component)
  set(out_dir ${CMAKE_BINARY_DIR}/installed-headers/${folder})
  set(copies "")
  foreach(header IN LISTS ARGN)
    set(source ${CMAKE_SOURCE_DIR}/${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    string(REGEX REPLACE "#include \"(support|events|exporter|forwarder|engine/include)/([A-Za-z0-9_]+\\.h)\""
                         "#include \"\\2\"" text "${text}")
    get_filename_component(name ${header} NAME)
    # Rewritten only when the text changed, so that nothing depending on it rebuilds.
    set(old "")
    if(EXISTS ${out_dir}/${name})
      file(READ ${out_dir}/${name} old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${out_dir}/${name} "${text}")
    endif()
    list(APPEND copies ${out_dir}/${name})
  endforeach()
  install(FILES ${copies} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder} COMPONENT ${component})
endfunction()
vem_install_headers(sentrel sentrel-dev ${VEM_SENTREL_HEADERS})
vem_install_headers(postvane postvane-dev ${VEM_POSTVANE_HEADERS})

# pkg-config and CMake package files. Both find the prefix from their own location, so
# an installed tree can be moved (or unpacked from a package into another root).
file(RELATIVE_PATH VEM_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
file(RELATIVE_PATH VEM_CMAKE_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/cmake/pkg /prefix)
string(REGEX REPLACE "/$" "" VEM_PC_TO_PREFIX "${VEM_PC_TO_PREFIX}")
string(REGEX REPLACE "/$" "" VEM_CMAKE_TO_PREFIX "${VEM_CMAKE_TO_PREFIX}")
foreach(pkg sentrel postvane)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/pkg/${pkg}.pc.in
                 ${CMAKE_BINARY_DIR}/pkg/${pkg}.pc @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/pkg/${pkg}-config.cmake.in
                 ${CMAKE_BINARY_DIR}/pkg/${pkg}-config.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/pkg/${pkg}-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/pkg/${pkg}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${pkg}-dev)
  install(FILES ${CMAKE_BINARY_DIR}/pkg/${pkg}-config.cmake
                ${CMAKE_BINARY_DIR}/pkg/${pkg}-config-version.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${pkg} COMPONENT ${pkg}-dev)
endforeach()

# Tools and their manual pages (compressed, as manual directories keep them).
foreach(tool sentrel-demo postvane-send postvane-send-demo)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()
# sentrel-demo loads the plug-in from the library directory beside bin/ once installed.
if(TARGET sentrel-demo)
  target_compile_definitions(sentrel-demo PRIVATE VEM_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
endif()
file(GLOB VEM_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(page IN LISTS VEM_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  execute_process(COMMAND gzip -9nc ${page} OUTPUT_FILE ${CMAKE_BINARY_DIR}/man/${name}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${name}.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/packaging.cmake)
