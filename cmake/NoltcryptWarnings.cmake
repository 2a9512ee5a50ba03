# SPDX-License-Identifier: Apache-2.0
# The project's warning flags, written once, on two interface targets that its own targets
# link PRIVATE; nothing is set globally, so a project that adds noltcrypt as a subdirectory
# keeps its own flags.
#   noltcrypt_warnings         -Wall -Wextra -Wpedantic (and -Werror with NOLTCRYPT_WERROR):
#                              every target, tests, benchmarks and fuzzers included
#   noltcrypt_strict_warnings  those, plus conversions and shadowing: the library and the
#                              commands, whose code handles lengths and offsets
if(NOT TARGET noltcrypt_warnings)
  add_library(noltcrypt_warnings INTERFACE)
  target_compile_options(noltcrypt_warnings INTERFACE
    -Wall -Wextra -Wpedantic $<$<BOOL:${NOLTCRYPT_WERROR}>:-Werror>)

  add_library(noltcrypt_strict_warnings INTERFACE)
  target_compile_options(noltcrypt_strict_warnings INTERFACE
    -Wconversion -Wsign-conversion -Wshadow)
  target_link_libraries(noltcrypt_strict_warnings INTERFACE noltcrypt_warnings)
endif()

# noltcrypt_warnings(TARGET [STRICT]): links TARGET to one of the targets above, for its build
# only (an installed static library names its PRIVATE links, and these are not installed).
function(noltcrypt_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "STRICT" "" "")
  if(_arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "noltcrypt_warnings: unknown arguments ${_arg_UNPARSED_ARGUMENTS}")
  endif()
  if(_arg_STRICT)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:noltcrypt_strict_warnings>)
  else()
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:noltcrypt_warnings>)
  endif()
endfunction()
