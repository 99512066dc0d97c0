# What `cmake --install` puts under the prefix: the helper, its manual page
# and its documents. Tests, benchmarks, fuzz targets and movik-vm-fake stay
# in the build tree.
#
# With MOVIK_DEBIAN the layout is the one a Debian package wants: the manual
# page compressed, a copyright file and a changelog beside the documents, and
# the test guest (MOVIK_GUEST_KERNEL, MOVIK_GUEST_ROOTFS) as a component of
# its own.
include(GNUInstallDirs)

option(MOVIK_DEBIAN "Lay the installed files out for a Debian package" OFF)
set(MOVIK_GUEST_KERNEL "" CACHE FILEPATH "The test guest's kernel, for the guest package")
set(MOVIK_GUEST_ROOTFS "" CACHE FILEPATH "The test guest's root image, for the guest package")

# Builds OUTPUT from a source in the tree, with @VERSION@ filled in and, for
# the Debian layout, compressed; the helper's target depends on it, so that
# whatever builds the helper leaves everything installable.
function(movik_generated_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR}/${source} -DTARGET=${output}
            -DVERSION=${PROJECT_VERSION} -DCOMPRESS=${MOVIK_DEBIAN} -P ${CMAKE_SOURCE_DIR}/cmake/compress_file.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} ${CMAKE_SOURCE_DIR}/cmake/compress_file.cmake
    VERBATIM)
endfunction()

if(MOVIK_DEBIAN)
  set(MOVIK_MANUAL ${CMAKE_BINARY_DIR}/doc/movik-vm.1.gz)
  set(MOVIK_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.gz)
else()
  set(MOVIK_MANUAL ${CMAKE_BINARY_DIR}/doc/movik-vm.1)
  set(MOVIK_CHANGELOG "")
endif()
movik_generated_file(doc/movik-vm.1.in ${MOVIK_MANUAL})
if(MOVIK_CHANGELOG)
  movik_generated_file(doc/debian/changelog ${MOVIK_CHANGELOG})
endif()
add_custom_target(movik-vm-documents DEPENDS ${MOVIK_MANUAL} ${MOVIK_CHANGELOG})
add_dependencies(movik-vm movik-vm-documents)

install(TARGETS movik-vm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT helper)
install(FILES ${MOVIK_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT helper)
install(FILES README.md guest/agent/PROTOCOL.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm
        COMPONENT helper)
install(PROGRAMS examples/parent.py DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm/examples COMPONENT helper)

if(MOVIK_DEBIAN)
  install(FILES ${MOVIK_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm COMPONENT helper)
  install(FILES doc/debian/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm COMPONENT helper)
  if(MOVIK_GUEST_KERNEL OR MOVIK_GUEST_ROOTFS)
    foreach(part MOVIK_GUEST_KERNEL MOVIK_GUEST_ROOTFS)
      if(NOT EXISTS "${${part}}")
        message(FATAL_ERROR "${part} must name a file of the test guest (guest/build prints both)")
      endif()
    endforeach()
    install(FILES ${MOVIK_GUEST_KERNEL} RENAME bzImage DESTINATION ${CMAKE_INSTALL_DATADIR}/movik-vm/guest
            COMPONENT guest)
    install(FILES ${MOVIK_GUEST_ROOTFS} RENAME rootfs.img DESTINATION ${CMAKE_INSTALL_DATADIR}/movik-vm/guest
            COMPONENT guest)
    # The guest's sources are Debian's: name the versions its parts came from.
    execute_process(COMMAND dpkg-query -W -f=\${Version} linux-source-6.1
                    OUTPUT_VARIABLE MOVIK_LINUX_SOURCE_VERSION)
    execute_process(COMMAND dpkg-query -W -f=\${Version} busybox-static OUTPUT_VARIABLE MOVIK_BUSYBOX_VERSION)
    configure_file(doc/debian/guest-copyright.in ${CMAKE_BINARY_DIR}/doc/guest/copyright @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/doc/guest/copyright ${MOVIK_CHANGELOG}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm-guest COMPONENT guest)
  endif()
endif()
