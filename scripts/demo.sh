#!/usr/bin/env bash
# The main job: installs what is missing, builds both plug-ins in both builds
# and renders an Undulo example with modhost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh native win32

mkdir -p out
out=out/undulo-triangle-2hz.wav
build/native/modhost render build/native/Module.sep \
  --set Wave=triangle --set Freq=2 --set Depth=10 --set Offset=0 \
  --seconds 2 -o "$out"

echo
echo "Built:    build/native/Module.sep (Linux)  build/win32/Module.sep (32-bit Windows, to ship)"
echo "Rendered: $out (a 2 Hz triangle, 2 seconds at 44100 samples per second)"
