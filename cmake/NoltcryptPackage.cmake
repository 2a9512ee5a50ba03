# SPDX-License-Identifier: Apache-2.0
# `make package`: the Debian packages, split the way Debian ships a library.
#   libnoltcrypt<SOVERSION>  component runtime      the shared library under its SONAME
#   libnoltcrypt-dev         component development  header, static library, the .so link,
#                                                   CMake package, pkg-config file
#   noltcrypt                component tools        the commands and their manual pages
#   postgresql-15-noltcrypt  component postgres     the PostgreSQL extension (module, control
#                                                   file, SQL script), for pg_config's server
#   python3-noltcrypt        component python       the Python module (NOLTCRYPT_BUILD_PYTHON)
# Only a build with NOLTCRYPT_DEB_PACKAGES (the `package` preset) makes them: it builds the
# shared and the static library in one tree. Metadata files are in packaging/debian/.
if(NOT NOLTCRYPT_DEB_PACKAGES)
  return()
endif()

get_target_property(_noltcrypt_type noltcrypt TYPE)
if(NOT _noltcrypt_type STREQUAL "SHARED_LIBRARY" OR NOT TARGET noltcrypt_static)
  message(FATAL_ERROR "NOLTCRYPT_DEB_PACKAGES needs BUILD_SHARED_LIBS=ON (use the package preset)")
endif()
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # GNUInstallDirs picks Debian's multiarch library directory only for /usr.
  message(FATAL_ERROR "NOLTCRYPT_DEB_PACKAGES needs CMAKE_INSTALL_PREFIX=/usr (use the package preset)")
endif()

set(_deb_src "${PROJECT_SOURCE_DIR}/packaging/debian")
set(_deb_bin "${PROJECT_BINARY_DIR}/debian")

# --- Maintainer -------------------------------------------------------------------------------
# Debian's own convention first (DEBFULLNAME, DEBEMAIL), then the git identity of the checkout.
if(NOT NOLTCRYPT_DEB_MAINTAINER)
  set(_name "$ENV{DEBFULLNAME}")
  set(_mail "$ENV{DEBEMAIL}")
  find_package(Git QUIET)
  if((NOT _name OR NOT _mail) AND GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" config user.name
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _name
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" config user.email
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE _mail
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  # Only a maintainer found is kept: an empty entry would stay in the cache and hide
  # DEBFULLNAME and DEBEMAIL, or a git identity, set before the next configure.
  if(_name AND _mail)
    set(NOLTCRYPT_DEB_MAINTAINER "${_name} <${_mail}>"
        CACHE STRING "Maintainer of the Debian packages, as 'Full Name <address>'" FORCE)
  endif()
endif()
if(NOT NOLTCRYPT_DEB_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
  message(FATAL_ERROR
    "NOLTCRYPT_DEB_MAINTAINER is '${NOLTCRYPT_DEB_MAINTAINER}'; set it to 'Full Name <address>' "
    "(-DNOLTCRYPT_DEB_MAINTAINER=..., or DEBFULLNAME and DEBEMAIL in the environment)")
endif()

# --- Changelog --------------------------------------------------------------------------------
# Every version has its entry; the newest must be this one. The entries' trailer lines name
# the maintainer above (@NOLTCRYPT_DEB_MAINTAINER@).
file(STRINGS "${_deb_src}/changelog" _top LIMIT_COUNT 1)
if(NOT _top MATCHES "^noltcrypt \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: first line is not an entry: ${_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "packaging/debian/changelog: newest entry is ${CMAKE_MATCH_1}; add one for ${PROJECT_VERSION}")
endif()
configure_file("${_deb_src}/changelog" "${_deb_bin}/changelog" @ONLY)
find_program(NOLTCRYPT_DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
execute_process(COMMAND "${NOLTCRYPT_DPKG_PARSECHANGELOG}" -l "${_deb_bin}/changelog" -S Timestamp
  OUTPUT_VARIABLE NOLTCRYPT_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)

find_program(NOLTCRYPT_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${_deb_bin}/gz/changelog.gz"
  COMMAND ${CMAKE_COMMAND} -E copy "${_deb_bin}/changelog" "${_deb_bin}/gz/changelog"
  COMMAND "${NOLTCRYPT_GZIP}" -9nf "${_deb_bin}/gz/changelog"
  DEPENDS "${_deb_bin}/changelog"
  VERBATIM)
add_custom_target(noltcrypt_deb_changelog ALL DEPENDS "${_deb_bin}/gz/changelog.gz")

# --- Packages ---------------------------------------------------------------------------------
get_target_property(_soversion noltcrypt SOVERSION)
set(_runtime_pkg "libnoltcrypt${_soversion}")
set(_pkg_runtime "${_runtime_pkg}")
set(_pkg_development libnoltcrypt-dev)
set(_pkg_tools noltcrypt)
if(TARGET noltcrypt_postgres)
  set(_pkg_postgres "postgresql-${NOLTCRYPT_PG_MAJOR}-noltcrypt")
endif()
set(_pkg_python python3-noltcrypt)

# The runtime package's control files. dpkg-shlibdeps reads the same shlibs file for the
# tools package, from a package-like tree that holds the built library (DEBIAN/ beside it).
# ldconfig runs from its trigger, not from maintainer scripts.
set(_shlibs_root "${_deb_bin}/${_runtime_pkg}")
file(WRITE "${_shlibs_root}/DEBIAN/shlibs"
     "libnoltcrypt ${_soversion} ${_runtime_pkg} (>= ${PROJECT_VERSION})\n")
file(WRITE "${_shlibs_root}/DEBIAN/triggers" "activate-noawait ldconfig\n")
# dpkg-shlibdeps runs where a debian/control file is, as in a source package.
file(WRITE "${_deb_bin}/shlibdeps/debian/control" "")
find_program(NOLTCRYPT_DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
add_custom_target(noltcrypt_deb_shlibs_root ALL
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:noltcrypt>
          "${_shlibs_root}/lib/$<TARGET_SONAME_FILE_NAME:noltcrypt>"
  DEPENDS noltcrypt
  VERBATIM)

function(_noltcrypt_deb_strip component file)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${ARGN}
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# The rest depends on which commands this build has; it runs at the end of the directory, so
# their targets exist wherever they are defined.
function(_noltcrypt_deb_packages)
  set(_components runtime development)
  set(_tools)
  if(TARGET noltcrypt-demo OR TARGET noltcrypt-cli)
    list(APPEND _components tools)
    set(_tools ${_pkg_tools})
  endif()
  if(TARGET noltcrypt_postgres)
    list(APPEND _components postgres)
  endif()
  set(_python)
  if(TARGET noltcrypt_python)
    list(APPEND _components python)
    set(_python ${_pkg_python})
  endif()
  foreach(_component IN LISTS _components)
    set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${_pkg_${_component}}")
    install(FILES "${_deb_src}/copyright" "${_deb_bin}/gz/changelog.gz"
      DESTINATION "${_doc}" COMPONENT ${_component})
  endforeach()

  # The packaged commands find the library in the system's directories, as Debian wants.
  foreach(_tool noltcrypt-demo noltcrypt-cli)
    if(TARGET ${_tool})
      set_target_properties(${_tool} PROPERTIES INSTALL_RPATH "")
    endif()
  endforeach()

  # Stripped as Debian strips (dh_strip): CMake's strip takes the symbols of the shared
  # library and the commands; this also takes the compiler's .comment and .note sections, and
  # the debug information of the static library.
  _noltcrypt_deb_strip(runtime "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:noltcrypt>"
    --remove-section=.comment --remove-section=.note --strip-unneeded)
  _noltcrypt_deb_strip(development "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:noltcrypt_static>"
    --strip-debug --remove-section=.comment --remove-section=.note
    --enable-deterministic-archives)
  foreach(_tool noltcrypt-demo noltcrypt-cli)
    if(TARGET ${_tool})
      _noltcrypt_deb_strip(tools "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${_tool}>"
        --remove-section=.comment --remove-section=.note)
    endif()
  endforeach()
  if(TARGET noltcrypt_postgres)
    _noltcrypt_deb_strip(postgres "${NOLTCRYPT_PG_INSTALL_PKGLIBDIR}/noltcrypt.so"
      --remove-section=.comment --remove-section=.note --strip-unneeded)
  endif()
  if(_python)
    _noltcrypt_deb_strip(python
      "lib/python3/dist-packages/noltcrypt/$<TARGET_FILE_NAME:noltcrypt_python>"
      --remove-section=.comment --remove-section=.note --strip-unneeded)
  endif()

  set(_description_body
    "noltcrypt seals a text with AES-GCM (AES-128, AES-192 or AES-256) into one
line of standard base64 -- a random 12-byte nonce, the ciphertext and the
16-byte tag -- and opens it again, reporting a wrong key or any altered byte.
It is a small C++20 library on OpenSSL 3 for protecting tokens, fields and
blobs, safe to call from many threads and in processes that fork, for texts
of any size up to about 64 GiB.")

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME noltcrypt)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "${NOLTCRYPT_DEB_MAINTAINER}")
  # Each package has its own synopsis, the first line of its description. CPackDeb puts the
  # project's summary before it unless that is CPack's default, so it is set back to that.
  file(WRITE "${_deb_bin}/CPackProjectConfig.cmake"
    "set(CPACK_PACKAGE_DESCRIPTION_SUMMARY \"\${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}\")\n")
  # The runtime package's Depends, from dpkg-shlibdeps on the built library. CPack's own
  # dpkg-shlibdeps pass is off for that package, because with it CPack also writes ldconfig
  # calls into a postinst and a postrm (lintian: maintscript-calls-ldconfig), where Debian
  # runs ldconfig from the trigger above.
  file(APPEND "${_deb_bin}/CPackProjectConfig.cmake" "
if(NOT CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS)
  execute_process(
    COMMAND \"\${CMAKE_COMMAND}\" -E env LC_ALL=C \"${NOLTCRYPT_DPKG_SHLIBDEPS}\" -O
            \"${_shlibs_root}/lib/libnoltcrypt.so.${_soversion}\"
    WORKING_DIRECTORY \"${_deb_bin}/shlibdeps\"
    OUTPUT_VARIABLE _out COMMAND_ERROR_IS_FATAL ANY)
  if(NOT _out MATCHES \"shlibs:Depends=([^\\n]+)\")
    message(FATAL_ERROR \"dpkg-shlibdeps printed no Depends: \${_out}\")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS \"\${CMAKE_MATCH_1}\")
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE "${_deb_bin}/CPackProjectConfig.cmake")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL ${_components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE noltcrypt)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_shlibs_root}/lib")

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${_runtime_pkg}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "seal texts with AES-GCM into one line of base64 - library
${_description_body}

This package holds the shared library.")
  # Depends comes from the project config file above; without CPack's dpkg-shlibdeps pass
  # CPack sees no shared library here and writes no maintainer scripts.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${_shlibs_root}/DEBIAN/shlibs;${_shlibs_root}/DEBIAN/triggers")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnoltcrypt-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  # The CMake package and the pkg-config file look for OpenSSL's development files, and the
  # static library needs them to link.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${_runtime_pkg} (= ${PROJECT_VERSION}), libssl-dev (>= 3.0)")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "seal texts with AES-GCM into one line of base64 - development files
${_description_body}

This package holds the header, the static library, the CMake package
(find_package(noltcrypt); targets noltcrypt::noltcrypt, the shared library,
and noltcrypt::noltcrypt_static) and the pkg-config file (noltcrypt).")

  if(_tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME noltcrypt)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
    set(_tools_text)
    if(TARGET noltcrypt-cli)
      string(APPEND _tools_text
        "noltcrypt seals standard input, opens sealed texts and makes keys from the
shell, with the key taken from the environment or a file, never from the
command line.")
    endif()
    if(TARGET noltcrypt-demo)
      if(_tools_text)
        string(APPEND _tools_text "\n\n")
      endif()
      string(APPEND _tools_text
        "noltcrypt-demo seals and opens a sample text and reports the time taken.")
    endif()
    set(CPACK_DEBIAN_TOOLS_DESCRIPTION
      "seal texts with AES-GCM into one line of base64 - commands
${_description_body}

${_tools_text}")
  endif()

  if(TARGET noltcrypt_postgres)
    set(CPACK_DEBIAN_POSTGRES_PACKAGE_NAME "${_pkg_postgres}")
    set(CPACK_DEBIAN_POSTGRES_PACKAGE_SECTION database)
    # The module is built for this server's major version; dpkg-shlibdeps adds the library.
    set(CPACK_DEBIAN_POSTGRES_PACKAGE_DEPENDS "postgresql-${NOLTCRYPT_PG_MAJOR}")
    set(CPACK_DEBIAN_POSTGRES_DESCRIPTION
      "seal texts with AES-GCM into one line of base64 - PostgreSQL ${NOLTCRYPT_PG_MAJOR} extension
${_description_body}

This package holds the PostgreSQL extension noltcrypt: CREATE EXTENSION
noltcrypt adds functions that seal and open fields under named keys, kept in
files that only the server's configuration names and never passed in SQL,
with grants per key and role.")
  endif()

  if(_python)
    # Built for one python3 (its extension's name says which): Debian's way of saying so.
    get_property(_pyver GLOBAL PROPERTY NOLTCRYPT_PYTHON_VERSION)
    string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" _ "${_pyver}")
    math(EXPR _pynext "${CMAKE_MATCH_2} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${_pkg_python})
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${_pyver}~), python3 (<< ${CMAKE_MATCH_1}.${_pynext})")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      "${_deb_src}/python3-noltcrypt/postinst;${_deb_src}/python3-noltcrypt/prerm")
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "seal texts with AES-GCM into one line of base64 - Python 3 module
${_description_body}

This package holds the Python 3 module noltcrypt (import noltcrypt), with
its type stub. Its sealed texts are the same as the library's and the
cryptography package's AES-GCM with the nonce in front.")
  endif()

  # For scripts/check-package.sh: what this build packages, so the script repeats none of it.
  set(_deb_arch_cmd dpkg --print-architecture)
  execute_process(COMMAND ${_deb_arch_cmd} OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(_manifest "version=${PROJECT_VERSION}\narch=${_arch}\n")
  string(APPEND _manifest "runtime=${_pkg_runtime}\ndevelopment=${_pkg_development}\n")
  string(APPEND _manifest "soname=libnoltcrypt.so.${_soversion}\n")
  string(APPEND _manifest "tools=${_tools}\npython=${_python}\n")
  set(_commands)
  foreach(_tool noltcrypt-demo noltcrypt-cli)
    if(TARGET ${_tool})
      get_target_property(_out ${_tool} OUTPUT_NAME)
      if(NOT _out)
        set(_out ${_tool})
      endif()
      list(APPEND _commands ${_out})
    endif()
  endforeach()
  list(JOIN _commands " " _commands)
  string(APPEND _manifest "commands=${_commands}\nlibdir=${CMAKE_INSTALL_LIBDIR}\n")
  if(TARGET noltcrypt_postgres)
    string(APPEND _manifest "postgres=${_pkg_postgres}\n")
    string(APPEND _manifest "pg_pkglibdir=${NOLTCRYPT_PG_INSTALL_PKGLIBDIR}\n")
    string(APPEND _manifest "pg_extensiondir=${NOLTCRYPT_PG_INSTALL_EXTENSIONDIR}\n")
    string(APPEND _manifest "pg_bindir=${NOLTCRYPT_PG_BINDIR}\npg_sharedir=${NOLTCRYPT_PG_SHAREDIR}\n")
    string(APPEND _manifest "pg_systempkglibdir=${NOLTCRYPT_PG_PKGLIBDIR}\n")
  else()
    string(APPEND _manifest "postgres=\n")
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/noltcrypt-packages.txt" "${_manifest}")

  include(CPack)
endfunction()
cmake_language(DEFER CALL _noltcrypt_deb_packages)
