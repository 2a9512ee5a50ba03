# SPDX-License-Identifier: Apache-2.0
# `man noltcrypt` with the build folder on PATH, as the README has it after `make`: man finds
# the page the build made, and it shows every command with its arguments.
#   cmake -DBUILD_DIR=... -P man_page.cmake
set(_path "${BUILD_DIR}:/usr/local/bin:/usr/bin:/bin")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${_path}" --unset=MANPATH man -w noltcrypt
  OUTPUT_VARIABLE _where OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status
  ERROR_VARIABLE _err)
if(NOT _status EQUAL 0 OR NOT _where STREQUAL "${BUILD_DIR}/man/man1/noltcrypt.1")
  message(FATAL_ERROR "man -w noltcrypt gave '${_where}' (${_status}) ${_err}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PATH=${_path}" --unset=MANPATH MANWIDTH=200 MAN_KEEP_FORMATTING=
          man -P cat noltcrypt
  OUTPUT_VARIABLE _page RESULT_VARIABLE _status)
# Bold and underline may come as overstrikes (a character, a backspace): drop them.
string(ASCII 8 _backspace)
string(REGEX REPLACE ".${_backspace}" "" _page "${_page}")
foreach(_want "noltcrypt seal [OPTIONS] [FILE]" "noltcrypt open [OPTIONS] [FILE]"
        "noltcrypt reseal [OPTIONS] [FILE]" "noltcrypt keygen [OPTIONS]" "--wrap N"
        "--key-file PATH" "-o,--output FILE" "--size" "--associated-data TEXT"
        "The text to seal"
        "NOLTCRYPT_KEY")
  string(FIND "${_page}" "${_want}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR "man noltcrypt lacks '${_want}':\n${_page}")
  endif()
endforeach()
message(STATUS "man noltcrypt: ${_where}")
