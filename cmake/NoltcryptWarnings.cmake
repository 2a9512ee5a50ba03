# SPDX-License-Identifier: Apache-2.0
# Warnings for this project's own targets only; nothing is set globally, so a project that
# adds noltcrypt as a subdirectory keeps its own flags.
function(noltcrypt_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                                           $<$<BOOL:${NOLTCRYPT_WERROR}>:-Werror>)
endfunction()
