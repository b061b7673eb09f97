#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds tests/install/app.cpp with
# nothing but the installed header and pkg-config, and runs it.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name kivsip.pc | head -n1)
export PKG_CONFIG_PATH=$(dirname "$pc")
extra=()
[ -n "${KIVSIP_SANITIZE_FLAGS:-}" ] && extra=($KIVSIP_SANITIZE_FLAGS)
g++ -std=c++20 -Wall -Wextra -Werror "${extra[@]}" "$source_dir/tests/install/app.cpp" -o "$prefix/app" \
    $(pkg-config --cflags --libs kivsip)
"$prefix/app"
