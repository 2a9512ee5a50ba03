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
# Runtime dependencies (libssl3, libstdc++6, libc6) come from dpkg-shlibdeps. The CMake and
# pkg-config files find OpenSSL's development files, and a static build needs them to link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl-dev (>= 3.0)")
include(CPack)
