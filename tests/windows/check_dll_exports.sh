#!/usr/bin/env bash
# The DLL exports exactly the names of its definition file, by those
# ordinals: objdump's export tables against the .def.
# Usage: check_dll_exports.sh OBJDUMP DLL DEF
set -euo pipefail
objdump=$1 dll=$2 def=$3
# name @ordinal, as the definition file gives them
wanted=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\) *=.*@\([0-9]*\) *$/\1 \2/p' "$def" | sort)
# the name table (from 0) and the ordinal base give each name its ordinal
table=$("$objdump" -p "$dll")
base=$(sed -n "s/.*Ordinal Base[[:space:]]*\([0-9][0-9]*\).*/\1/p" <<<"$table" | head -1)
exported=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$table" |
  sed -n 's/^\s*\[ *\([0-9]*\)\] \([A-Za-z_][A-Za-z0-9_@]*\)$/\2 \1/p' |
  while read -r name index; do echo "$name $((index + base))"; done | sort)
if [ "$wanted" = "$exported" ]; then
  echo "1 passed, 0 failed"
else
  printf 'the definition file:\n%s\nthe DLL:\n%s\n0 passed, 1 failed\n' "$wanted" "$exported"
  exit 1
fi
