#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails on a tracked source file that does not start with its license line: the first line,
# or the second after a shebang, is a comment "SPDX-License-Identifier: Apache-2.0".
# Usage: scripts/check-spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
count=0
while IFS= read -r -d '' file; do
  count=$((count + 1))
  first=$(head -n 2 -- "$file")
  [[ $first == '#!'* ]] && first=${first#*$'\n'}
  first=${first%%$'\n'*}
  if ! [[ $first =~ ^(#|//)\ SPDX-License-Identifier:\ Apache-2\.0$ ]]; then
    echo "check-spdx: $file: does not start with '# SPDX-License-Identifier: Apache-2.0'" \
      "(or // in C++)" >&2
    status=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.hpp' '*.cmake' '*.cmake.in' '*CMakeLists.txt' '*.sh' \
  '*.py' '*.pyi' '*.toml' '*Makefile' '.ci/run' 'packaging/debian/*/postinst' \
  'packaging/debian/*/prerm')
[ "$status" -eq 0 ] && echo "check-spdx: all $count source files start with the license line"
exit "$status"
