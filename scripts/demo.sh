#!/usr/bin/env bash
# The main job: installs what is missing, builds both plug-ins in both builds,
# runs every example patch into out/ with its plot and prints a table of the
# files: length, peak and RMS level.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh native win32

mkdir -p out
modhost=build/native/modhost
for patch in examples/*.json; do
  echo "== $patch"
  $modhost run "$patch" -o out --plot
done

echo
echo "Built:    build/native/Module.sep, build/native/Module.dll (Linux)"
echo "          build/win32/Module.sep, build/win32/Module.dll (32-bit Windows, to ship)"
echo
# The table reads the 32-bit float WAV files with the standard library only.
/usr/bin/python3 - out/*.wav <<'PY'
import math, struct, sys

def samples(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(path + ": not a WAV file")
    at, channels, rate, body = 12, 1, 1, b""
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            channels, rate = struct.unpack("<HI", data[at + 10:at + 16])
        elif kind == b"data":
            body = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    values = struct.unpack("<%df" % (len(body) // 4), body[:len(body) // 4 * 4])
    return values, channels, rate

def dbfs(value):
    return "-inf" if value <= 0 else "%.1f" % (20 * math.log10(value))

print("%-34s %10s %10s %10s" % ("file", "length (s)", "peak dBFS", "RMS dBFS"))
for path in sys.argv[1:]:
    values, channels, rate = samples(path)
    frames = len(values) // max(channels, 1)
    peak = max((abs(v) for v in values), default=0.0)
    rms = math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0
    print("%-34s %10.2f %10s %10s" % (path, frames / rate, dbfs(peak), dbfs(rms)))
PY
