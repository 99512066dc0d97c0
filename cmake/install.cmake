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

# The installed documents are made in the build tree at configure time, with
# @VERSION@ filled in where a text has it. For the Debian layout, as Debian's
# policy asks, the manual page, the changelog and every document over 4 KiB
# are compressed by gzip -9n (no name and no time in the header, so the bytes
# depend on the content alone); MOVIK_README_SUFFIX and MOVIK_PROTOCOL_SUFFIX
# tell how the two documents are named once installed. The helper's target
# depends on them, so that whatever builds the helper leaves everything
# installable.
set(MOVIK_DOCUMENTS ${CMAKE_BINARY_DIR}/doc)
set(VERSION ${PROJECT_VERSION})
foreach(document README PROTOCOL)
  set(MOVIK_${document}_SUFFIX "")
endforeach()
if(MOVIK_DEBIAN)
  file(SIZE ${CMAKE_SOURCE_DIR}/README.md size)
  if(size GREATER 4096)
    set(MOVIK_README_SUFFIX .gz)
  endif()
  file(SIZE ${CMAKE_SOURCE_DIR}/guest/agent/PROTOCOL.md size)
  if(size GREATER 4096)
    set(MOVIK_PROTOCOL_SUFFIX .gz)
  endif()
endif()
set(MOVIK_DOCUMENT_OUTPUTS "")

# The file at SOURCE (in the tree), made OUTPUT_NAME in the build tree;
# VARIABLE names what is installed, compressed when COMPRESS is true. MODE is
# @ONLY to fill the names in, COPYONLY to take the text as it is.
function(movik_document source output_name mode compress variable)
  configure_file(${CMAKE_SOURCE_DIR}/${source} ${MOVIK_DOCUMENTS}/${output_name} ${mode})
  set(made ${MOVIK_DOCUMENTS}/${output_name})
  if(compress)  # ON or .gz
    add_custom_command(OUTPUT ${made}.gz COMMAND gzip -9nkf ${made} DEPENDS ${made} VERBATIM)
    set(made ${made}.gz)
  endif()
  set(${variable} ${made} PARENT_SCOPE)
  set(MOVIK_DOCUMENT_OUTPUTS ${MOVIK_DOCUMENT_OUTPUTS} ${made} PARENT_SCOPE)
endfunction()

movik_document(doc/movik-vm.1.in movik-vm.1 @ONLY "${MOVIK_DEBIAN}" MOVIK_MANUAL)
movik_document(README.md README.md COPYONLY "${MOVIK_README_SUFFIX}" MOVIK_README)
movik_document(guest/agent/PROTOCOL.md PROTOCOL.md COPYONLY "${MOVIK_PROTOCOL_SUFFIX}" MOVIK_PROTOCOL)
# The changelog also gives the packages their time (debian_package.cmake).
movik_document(doc/debian/changelog changelog @ONLY "${MOVIK_DEBIAN}" MOVIK_CHANGELOG)
add_custom_target(movik-vm-documents DEPENDS ${MOVIK_DOCUMENT_OUTPUTS})
add_dependencies(movik-vm movik-vm-documents)

install(TARGETS movik-vm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT helper)
install(FILES ${MOVIK_MANUAL} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT helper)
install(FILES ${MOVIK_README} ${MOVIK_PROTOCOL} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/movik-vm COMPONENT helper)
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
