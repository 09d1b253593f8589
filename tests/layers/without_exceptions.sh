#!/usr/bin/env bash
# The module's layers compile without exceptions (-fno-exceptions), as a
# host may build them: nothing in them throws or catches, and running out
# of memory is answered, not thrown.
# Usage: without_exceptions.sh COMPILER INCLUDE_FLAGS... -- SOURCES...
set -euo pipefail
compiler=$1
shift
flags=()
while [ "$1" != "--" ]; do
  flags+=("$1")
  shift
done
shift
passed=0
failed=0
for source in "$@"; do
  if "$compiler" -std=c++20 -fsyntax-only -fno-exceptions "${flags[@]}" "$source"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $source"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
