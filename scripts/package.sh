#!/usr/bin/env bash
# The Windows release: builds the win32 preset in Release and writes
# dist/undulo-calvex-VERSION-win32.zip (the two modules stripped, modhost.exe,
# README.txt, the install guide, the manual, the examples, the licences and
# CHANGES; cmake/release_zip.cmake makes it). The debug information stays in
# build/win32, beside the modules, as Module.sep.debug and Module.dll.debug.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh

cmake --preset win32 -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build --preset win32 --target release_zip
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
zip="undulo-calvex-${version}-win32.zip"
mkdir -p dist
cp "build/win32/$zip" "dist/$zip.part"
mv "dist/$zip.part" "dist/$zip"
echo "package: dist/$zip"
