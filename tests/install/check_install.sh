#!/usr/bin/env bash
# Builds the libraries and the tool as shipped, installs them into a fresh
# prefix, and builds and runs the example program against the install twice:
# with pkg-config and with find_package(Qv3Gif).
# Usage: check_install.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source=$1
scratch=$2
rm -rf "$scratch" && mkdir -p "$scratch"
prefix="$scratch/prefix"
cmake -S "$source" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DQV3_TESTS=OFF >/dev/null
cmake --build "$scratch/build" -j "$(nproc)" >/dev/null
cmake --install "$scratch/build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name 'libQv3Gif.so' -printf '%h\n' | head -1)
sample="$source/samples/rings.gif"
passed=0
failed=0
check() { # what, command...
  local what=$1
  shift
  if out=$("$@" 2>&1); then
    echo "ok: $what: $out"
    passed=$((passed + 1))
  else
    echo "FAILED: $what: $out"
    failed=$((failed + 1))
  fi
}
for file in include/qv3gif/qv3gif.h include/qv3gif/qv3gif_host.h include/qv3gif/qv3gif_frames.h \
  include/qv3gif/qv3gif_encode.h include/qv3gif/qv3gif_decode.h include/qv3gif/qv3gif_append.h \
  include/qv3gif/qv3gif_edit.h \
  include/qv3gif/qv3com.h \
  include/qv3gif/qv3kernel.h bin/qv3gif share/doc/qv3gif/LICENSE; do
  check "installed $file" test -e "$prefix/$file"
done
for lib in Qv3Gif Qv3Com Qv3Kernel; do
  check "lib$lib.so.0 -> lib$lib.so.0.2.0" test "$(readlink "$libdir/lib$lib.so.0")" = "lib$lib.so.0.2.0"
done
# Each installed library exports exactly the names of its list.
listed() { # the global names of an export list
  sed -e 's|/\*.*\*/||' "$1" | tr ' ;' '\n\n' | sed -n '/global:/,/local:/p' |
    grep -E '^[A-Za-z_][A-Za-z0-9_]*$' | sort
}
for pair in Qv3Gif:api Qv3Com:companion Qv3Kernel:platform; do
  lib=${pair%%:*}
  check "lib$lib.so exports its list" diff <(listed "$source/${pair##*:}/exports.map") \
    <(nm -D --defined-only "$libdir/lib$lib.so" | awk '{print $3}' | sort)
done
for header in testing; do
  check "no test header installed" test -z "$(find "$prefix" -name "*_$header.h")"
done
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
check "build with pkg-config" cc -o "$scratch/load_frame_pc" "$source/examples/load_frame.c" \
  $(pkg-config --cflags --libs qv3gif)
check "run the pkg-config build" env LD_LIBRARY_PATH="$libdir" "$scratch/load_frame_pc" "$sample" 2
check "build with find_package" cmake -S "$source/examples" -B "$scratch/example" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_RPATH="$libdir"
check "compile the find_package build" cmake --build "$scratch/example"
check "run the find_package build" "$scratch/example/load_frame" "$sample" 1
check "run the frames example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/compose_frames"
check "run the encoder example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/encode_animation" \
  "$scratch/moving.gif"
check "read what the encoder example wrote" "$scratch/example/load_frame" "$scratch/moving.gif" 3
check "run the append example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/append_frame" \
  "$scratch/moving.gif"
check "read the frame the append example added" "$scratch/example/load_frame" "$scratch/moving.gif" 4
check "run the append example on a new file" env LD_LIBRARY_PATH="$libdir" \
  "$scratch/example/append_frame" "$scratch/dot.gif"
check "read the file the append example made" "$scratch/example/load_frame" "$scratch/dot.gif" 0
check "run the decoder example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/decode_frames" "$sample"
check "run the RGBA example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/gif_from_rgba" \
  "$scratch/rgba.gif"
check "read what the RGBA example wrote" "$scratch/example/load_frame" "$scratch/rgba.gif" 5
check "run the edit example" env LD_LIBRARY_PATH="$libdir" "$scratch/example/edit_frames" \
  "$scratch/moving.gif" "$scratch/reversed.gif"
check "read what the edit example wrote" "$scratch/example/load_frame" "$scratch/reversed.gif" 3
# Every call that an installed header declares is exported.
check "headers declare what libQv3Gif.so exports" diff <(listed "$source/api/exports.map") \
  <(cat "$prefix"/include/qv3gif/qv3gif*.h | tr '\n' ' ' | grep -oE 'QV3GIF_API [^;(]*\(' |
    grep -oE '[A-Za-z_][A-Za-z0-9_]*\($' | tr -d '(' | grep -v '^__' | sort)
check "run the installed tool" "$prefix/bin/qv3gif" info "$sample" 2
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
