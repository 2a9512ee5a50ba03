# SPDX-License-Identifier: Apache-2.0
# Install rules: the library, its one public header, a CMake package and a pkg-config file.
# Nothing written here names a path of the build machine: the CMake files locate themselves,
# and the pkg-config prefix is filled in when `cmake --install` knows where it installs.
include(CMakePackageConfigHelpers)

set(NOLTCRYPT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/noltcrypt"
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(NOLTCRYPT_INSTALL_CMAKEDIR)

install(TARGETS noltcrypt EXPORT noltcryptTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES "${PROJECT_SOURCE_DIR}/pkg/noltcrypt/include/noltcrypt/noltcrypt.hpp"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/noltcrypt)

install(EXPORT noltcryptTargets
  NAMESPACE noltcrypt::
  DESTINATION ${NOLTCRYPT_INSTALL_CMAKEDIR})
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/noltcryptConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/noltcryptConfig.cmake"
  INSTALL_DESTINATION ${NOLTCRYPT_INSTALL_CMAKEDIR}
  NO_SET_AND_CHECK_MACRO)
# Same rule as the SONAME: before 1.0 a minor release is a breaking one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_noltcrypt_compat SameMinorVersion)
else()
  set(_noltcrypt_compat SameMajorVersion)
endif()
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/noltcryptConfigVersion.cmake"
  COMPATIBILITY ${_noltcrypt_compat})
install(FILES
  "${PROJECT_BINARY_DIR}/noltcryptConfig.cmake"
  "${PROJECT_BINARY_DIR}/noltcryptConfigVersion.cmake"
  DESTINATION ${NOLTCRYPT_INSTALL_CMAKEDIR})

# pkg-config: dirs relative to the prefix are written as ${prefix}/..., the prefix itself at
# install time, so `cmake --install --prefix P` and CPack's staging both come out right.
set(_pc_prefix "@NOLTCRYPT_PC_PREFIX@")
foreach(_dir INCLUDEDIR LIBDIR)
  string(TOLOWER "${_dir}" _name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(_pc_${_name} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(_pc_${_name} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
configure_file("${CMAKE_CURRENT_LIST_DIR}/noltcrypt.pc.in" "${PROJECT_BINARY_DIR}/noltcrypt.pc.in"
               @ONLY)
install(CODE "
  set(NOLTCRYPT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/noltcrypt.pc.in\" \"${PROJECT_BINARY_DIR}/noltcrypt.pc\" @ONLY)
")
install(FILES "${PROJECT_BINARY_DIR}/noltcrypt.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
