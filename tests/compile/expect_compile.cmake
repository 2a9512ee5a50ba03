# SPDX-License-Identifier: Apache-2.0
# Compiles one file (syntax only) and checks the outcome, for tests of what the public header
# lets a consumer's compiler say.
#   cmake -DCXX=... -DINCLUDE=DIR -DSOURCE=FILE "-DFLAGS=-std=c++17;..." -DEXPECT=fail|pass
#         [-DMATCH=REGEX] [-DERRORS=N] -P expect_compile.cmake
# MATCH must be found in the compiler's output; ERRORS is the exact count of its diagnostics
# that say "error:".
execute_process(
  COMMAND "${CXX}" ${FLAGS} -fsyntax-only "-I${INCLUDE}" "${SOURCE}"
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "pass" AND NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} did not compile with ${FLAGS}:\n${out}")
elseif(EXPECT STREQUAL "fail" AND status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled with ${FLAGS}, but must not:\n${out}")
elseif(NOT EXPECT MATCHES "^(pass|fail)$")
  message(FATAL_ERROR "EXPECT is '${EXPECT}', not pass or fail")
endif()
if(DEFINED MATCH AND NOT out MATCHES "${MATCH}")
  message(FATAL_ERROR "the compiler's output lacks '${MATCH}':\n${out}")
endif()
if(DEFINED ERRORS)
  string(REGEX MATCHALL "error:" found "${out}")
  list(LENGTH found count)
  if(NOT count EQUAL ERRORS)
    message(FATAL_ERROR "${count} error lines, not ${ERRORS}:\n${out}")
  endif()
endif()
message(STATUS "${SOURCE} with ${FLAGS}: as expected (${EXPECT})")
