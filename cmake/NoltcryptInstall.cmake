# SPDX-License-Identifier: Apache-2.0
# Install rules: the library, its one public header, a CMake package and a pkg-config file,
# and the commands' manual pages. Each file belongs to one component, which the Debian
# packages follow: runtime (the shared library), development, tools (the commands).
# Nothing written here names a path of the build machine: the CMake files locate themselves,
# and the pkg-config prefix is filled in when `cmake --install` knows where it installs.
include(CMakePackageConfigHelpers)

set(NOLTCRYPT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/noltcrypt"
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(NOLTCRYPT_INSTALL_CMAKEDIR)

install(TARGETS noltcrypt EXPORT noltcryptTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# Beside a shared library, the static one of a Debian build (noltcrypt::noltcrypt_static).
if(TARGET noltcrypt_static)
  install(TARGETS noltcrypt_static EXPORT noltcryptTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()
install(FILES "${PROJECT_SOURCE_DIR}/pkg/noltcrypt/include/noltcrypt/noltcrypt.hpp"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/noltcrypt COMPONENT development)

install(EXPORT noltcryptTargets
  NAMESPACE noltcrypt::
  DESTINATION ${NOLTCRYPT_INSTALL_CMAKEDIR} COMPONENT development)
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
  DESTINATION ${NOLTCRYPT_INSTALL_CMAKEDIR} COMPONENT development)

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
" COMPONENT development)
install(FILES "${PROJECT_BINARY_DIR}/noltcrypt.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Manual pages. The demo's is written by hand: it ignores its arguments, so it has no --help
# to read. The shell command's is made by help2man from its --help and --version, with a
# section on each subcommand made from that subcommand's --help, and the sections none of
# them covers. Debian wants them compressed with `gzip -9n` (no timestamp).
# Deferred to the end of the directory, so the commands' targets exist wherever they are
# defined.
function(_noltcrypt_man_pages)
  # man1/ under man/ beside the commands: with the build folder on PATH, man finds them.
  set(_dir "${PROJECT_BINARY_DIR}/man/man1")
  set(_pages)
  if(TARGET noltcrypt-demo)
    configure_file("${PROJECT_SOURCE_DIR}/packaging/man/noltcrypt-demo.1.in" "${_dir}/noltcrypt-demo.1"
                   @ONLY)
    list(APPEND _pages "${_dir}/noltcrypt-demo.1")
  endif()
  if(TARGET noltcrypt-cli)
    if(NOLTCRYPT_DEB_PACKAGES)
      find_program(NOLTCRYPT_HELP2MAN help2man REQUIRED)
    else()
      find_program(NOLTCRYPT_HELP2MAN help2man)
    endif()
    if(NOLTCRYPT_HELP2MAN)
      # The date on the page is the release's, not the build's, when the release has one.
      set(_env)
      if(DEFINED NOLTCRYPT_RELEASE_EPOCH)
        set(_env "SOURCE_DATE_EPOCH=${NOLTCRYPT_RELEASE_EPOCH}")
      endif()
      set(_include "${PROJECT_SOURCE_DIR}/packaging/man/noltcrypt.h2m")
      set(_commands_script "${PROJECT_SOURCE_DIR}/packaging/man/noltcrypt-commands.cmake")
      add_custom_command(OUTPUT "${_dir}/noltcrypt.1"
        COMMAND ${CMAKE_COMMAND} "-DPROGRAM=$<TARGET_FILE:noltcrypt-cli>"
                "-DOUTPUT=${_dir}/noltcrypt-commands.h2m" -P "${_commands_script}"
        COMMAND ${CMAKE_COMMAND} -E env ${_env} "${NOLTCRYPT_HELP2MAN}" --no-info --section=1
                "--name=seal and open texts with AES-GCM, make keys"
                "--include=${_dir}/noltcrypt-commands.h2m" "--include=${_include}"
                "--output=${_dir}/noltcrypt.1"
                $<TARGET_FILE:noltcrypt-cli>
        DEPENDS noltcrypt-cli "${_include}" "${_commands_script}"
        COMMENT "Manual page noltcrypt.1 from noltcrypt --help and its subcommands' --help"
        VERBATIM)
      list(APPEND _pages "${_dir}/noltcrypt.1")
    else()
      message(STATUS "help2man not found: no manual page for noltcrypt")
    endif()
  endif()
  if(NOT _pages)
    return()
  endif()

  set(_installed ${_pages})
  if(NOLTCRYPT_DEB_PACKAGES)
    find_program(NOLTCRYPT_GZIP gzip REQUIRED)
    set(_installed)
    foreach(_page IN LISTS _pages)
      get_filename_component(_name "${_page}" NAME)
      set(_gz "${PROJECT_BINARY_DIR}/man-gz/${_name}.gz")
      add_custom_command(OUTPUT "${_gz}"
        COMMAND ${CMAKE_COMMAND} -E copy "${_page}" "${PROJECT_BINARY_DIR}/man-gz/${_name}"
        COMMAND "${NOLTCRYPT_GZIP}" -9nf "${PROJECT_BINARY_DIR}/man-gz/${_name}"
        DEPENDS "${_page}"
        VERBATIM)
      list(APPEND _installed "${_gz}")
    endforeach()
  endif()
  add_custom_target(noltcrypt_man_pages ALL DEPENDS ${_installed})
  install(FILES ${_installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
cmake_language(DEFER CALL _noltcrypt_man_pages)
