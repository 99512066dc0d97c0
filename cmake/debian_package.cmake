# Two Debian packages from the install rules (see scripts/package): movik-vm,
# the helper, and movik-vm-guest, the test guest to try it with. Built with
# MOVIK_DEBIAN on; the guest's package only when its files are given.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME movik-vm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper)
if(MOVIK_DEBIAN AND MOVIK_GUEST_KERNEL)
  list(APPEND CPACK_COMPONENTS_ALL guest)
endif()

set(MOVIK_MAINTAINER "movik-vm developers <maintainers@users.noreply.c-seed-134e2ded.example>"
    CACHE STRING "The packages' Maintainer field")
set(CPACK_PACKAGE_CONTACT "${MOVIK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MOVIK_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME movik-vm)
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS qemu-system-x86)
set(CPACK_DEBIAN_HELPER_PACKAGE_SUGGESTS movik-vm-guest)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "helper that runs one Linux guest VM for a parent process
movik-vm runs one Linux guest virtual machine in a QEMU child process on
behalf of a parent program, which writes JSON command lines to its standard
input and reads JSON event lines from its standard output.
.
While the guest runs, the helper joins host clients of a control socket to
the guest's vsock port 5000, joins guest connections on host vsock ports
6000-6999 to unix sockets the parent names, reports host memory pressure and
stops cleanly. It uses KVM where the host has it and software emulation
elsewhere.")

set(CPACK_DEBIAN_GUEST_PACKAGE_NAME movik-vm-guest)
set(CPACK_DEBIAN_GUEST_PACKAGE_RECOMMENDS movik-vm)
set(CPACK_DEBIAN_GUEST_DESCRIPTION "example guest kernel and root image for movik-vm
A small Linux kernel and a read-only ext4 root image holding busybox and the
test agent movik-init, to try movik-vm with before a project has a guest of
its own:
.
 movik-vm run --kernel /usr/share/movik-vm/guest/bzImage
   --rootfs /usr/share/movik-vm/guest/rootfs.img --data ~/d.img
   --memory-mib 512 --cpus 1 --run-dir ~/run
.
The agent answers pong to a ping line on the run folder's control.sock;
its protocol is described in /usr/share/doc/movik-vm/PROTOCOL.md${MOVIK_PROTOCOL_SUFFIX}.")

# Every time in the packages is the changelog's last entry's, whoever runs
# cpack: the same tree packs to the same bytes.
execute_process(COMMAND dpkg-parsechangelog -l ${MOVIK_DOCUMENTS}/changelog -S Timestamp
                OUTPUT_VARIABLE MOVIK_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${CMAKE_BINARY_DIR}/CPackTimes.cmake "set(ENV{SOURCE_DATE_EPOCH} ${MOVIK_SOURCE_DATE_EPOCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackTimes.cmake)

include(CPack)
