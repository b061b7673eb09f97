#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds tests/install/app.cpp and
# the example softphone with nothing but the installed files and pkg-config,
# runs the first, and checks what the prefix holds.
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
for program in tests/install/app examples/minimal_phone; do
  g++ -std=c++20 -Wall -Wextra -Werror "${extra[@]}" "$source_dir/$program.cpp" -o "$prefix/$(basename "$program")" \
      $(pkg-config --cflags --libs kivsip)
done
"$prefix/app"
# The library carries its soname; kivphone is installed and runs from the prefix.
lib=$(find "$prefix" -name 'libkivsip.so.*.*' | head -n1)
soname=$([ -n "$lib" ] && objdump -p "$lib" | awk '/SONAME/ {print $2}')
if [ "$soname" != "libkivsip.so.8" ]; then
  echo "no versioned libkivsip.so in the prefix"; exit 1
fi
"$prefix/bin/kivphone" --help >/dev/null
if "$prefix/minimal_phone" 2>/dev/null; then
  echo "the example must refuse to run without arguments"; exit 1
fi
# The Python module, when built, loads from the prefix and finds the library beside it.
module=$(find "$prefix" -name 'kivsip.cpython-*.so' | head -n1)
if [ -n "$module" ]; then
  PYTHONPATH=$(dirname "$module") /usr/bin/python3 -c 'import kivsip; assert kivsip.UserAgent().GetVersionSDK() == "8.2"'
fi
echo "install check passed"
