#!/usr/bin/env bash
# The main job: installs what is missing, builds both plug-ins in both builds
# and renders examples of each with modhost.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh native win32

mkdir -p out
modhost=build/native/modhost
$modhost render build/native/Module.sep \
  --set Wave=triangle --set Freq=2 --set Depth=10 --set Offset=0 \
  --seconds 2 -o out/undulo-triangle-2hz.wav
$modhost render build/native/Module.dll \
  --set "Filter Type=BP" --set Bandwidth=1 --set "Quality=Fast Modulation" \
  --in Input=noise --sweep "Center Freq=200:5000" --seconds 3 -o out/calvex-bp-sweep.wav
$modhost render build/native/Module.dll \
  --set "Filter Type=EQ Peak" --set "Center Freq=1000" --set Bandwidth=1 --set Gain=12 \
  --in Input=impulse --seconds 0.1 -o out/calvex-eq-peak-impulse.wav

echo
echo "Built:    build/native/Module.sep, build/native/Module.dll (Linux)"
echo "          build/win32/Module.sep, build/win32/Module.dll (32-bit Windows, to ship)"
echo "Rendered: out/undulo-triangle-2hz.wav    a 2 Hz triangle, 2 seconds"
echo "          out/calvex-bp-sweep.wav        noise through a 1-octave band-pass swept 200 Hz to 5 kHz, 3 seconds"
echo "          out/calvex-eq-peak-impulse.wav the impulse response of a +12 dB, 1-octave peak at 1 kHz"
