# SPDX-License-Identifier: Apache-2.0
# Compiles every C++ example of the README as written: each ```cpp block becomes the body of
# a function after readme_prelude.hpp (its #include lines go before it), and must compile
# without a warning.
#   cmake -DCXX=... -DREADME=README.md -DINCLUDE=DIR -DPRELUDE=DIR -DOUT=DIR -P readme_examples.cmake
# Lines as a list: what a CMake list would take apart (;, [ and ]) is kept aside first.
file(READ "${README}" _text)
string(REPLACE ";" "<semi>" _text "${_text}")
string(REPLACE "[" "<open>" _text "${_text}")
string(REPLACE "]" "<close>" _text "${_text}")
string(REPLACE "\n" ";" _lines "${_text}")
set(_in OFF)
set(_count 0)
set(_body "")
set(_includes "")
file(MAKE_DIRECTORY "${OUT}")
foreach(_line IN LISTS _lines)
  if(NOT _in AND _line MATCHES "^ *```cpp$")
    set(_in ON)
    set(_body "")
    set(_includes "")
  elseif(_in AND _line MATCHES "^ *```$")
    set(_in OFF)
    math(EXPR _count "${_count} + 1")
    set(_source "${OUT}/readme_example_${_count}.cpp")
    file(WRITE "${_source}" "#include \"readme_prelude.hpp\"\n${_includes}\nint Example${_count}() {\n${_body}  return 0;\n}\n")
    execute_process(
      COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only
              "-I${INCLUDE}" "-I${PRELUDE}" "${_source}"
      RESULT_VARIABLE _status OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR "README example ${_count} does not compile with ${CXX}:\n${_body}\n${_out}")
    endif()
  elseif(_in)
    string(REPLACE "<semi>" ";" _line "${_line}")
    string(REPLACE "<open>" "[" _line "${_line}")
    string(REPLACE "<close>" "]" _line "${_line}")
    if(_line MATCHES "^ *#include")
      string(APPEND _includes "${_line}\n")
    else()
      string(APPEND _body "${_line}\n")
    endif()
  endif()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "no C++ example found in ${README}")
endif()
message(STATUS "${_count} README examples compile with ${CXX}")
