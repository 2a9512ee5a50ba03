# SPDX-License-Identifier: Apache-2.0
# `make package`: one Debian package with the library, its header, the CMake and pkg-config
# files and the demo command.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME noltcrypt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "noltcrypt maintainers <noltcrypt@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# dpkg-shlibdeps adds what the binaries in the package link; libssl3 is named as well so that
# a package holding only the static library still says it. The CMake and pkg-config files look
# for OpenSSL's development files, and linking the static library needs them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 (>= 3.0), libssl-dev (>= 3.0)")
include(CPack)
