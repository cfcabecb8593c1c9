#!/bin/sh
# Builds a reader with `pkg-config --cflags --libs ambrel` from the given pkg-config directory, as a third-party program
# is built, and runs it on a path without a segment: it must load the library and fail with the library's message.
# Usage: build_with_pkg_config.sh CXX PKG_CONFIG_DIR SOURCE OUTPUT
set -eu
cxx=$1 pcdir=$2 source=$3 output=$4
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ambrel)
# shellcheck disable=SC2086
"$cxx" -std=c++20 "$source" $flags -o "$output"
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir ambrel)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/key"
status=0
message=$(LD_LIBRARY_PATH=$libdir "$output" "$dir/key" 2>&1) || status=$?
[ "$status" -eq 1 ] || { echo "exit status $status: $message"; exit 1; }
case $message in
*"no event channel exists"*) ;;
*) echo "unexpected message: $message"; exit 1 ;;
esac
