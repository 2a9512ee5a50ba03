# SPDX-License-Identifier: Apache-2.0
# The version has one home, NOLTCRYPT_VERSION in the public header; this is its one reader.
# Included (before project()), it sets NOLTCRYPT_VERSION. Run as a script, it prints it:
#   cmake -P cmake/NoltcryptVersion.cmake
set(_noltcrypt_header "${CMAKE_CURRENT_LIST_DIR}/../pkg/noltcrypt/include/noltcrypt/noltcrypt.hpp")
file(STRINGS "${_noltcrypt_header}" _noltcrypt_version_line
     REGEX "^#define NOLTCRYPT_VERSION \"[0-9]+\\.[0-9]+\\.[0-9]+\"$")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" NOLTCRYPT_VERSION "${_noltcrypt_version_line}")
if(NOT NOLTCRYPT_VERSION)
  message(FATAL_ERROR "no '#define NOLTCRYPT_VERSION \"X.Y.Z\"' line in ${_noltcrypt_header}")
endif()
unset(_noltcrypt_header)
unset(_noltcrypt_version_line)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # To standard output, unlike message().
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${NOLTCRYPT_VERSION}")
endif()
