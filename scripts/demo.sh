#!/usr/bin/env bash
# The main job: installs what is missing, builds both plug-ins in both builds,
# runs every example patch into out/ with its plot and its report page, writes
# a report of each kind (render, run, response, check) with a screenshot of it
# (out/report-*.png, taken by headless Chromium) and prints a table of the
# files: length, peak and RMS level.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/build.sh native win32

mkdir -p out
modhost=build/native/modhost
for patch in examples/*.json; do
  echo "== $patch"
  $modhost run "$patch" -o out --plot --html "out/$(basename "$patch" .json).html"
done

echo "== reports"
$modhost render build/native/Module.dll --set "Filter Type=BP" --set "Quality=Fast Modulation" \
  --set Bandwidth=0.5 --in Input=noise --sweep "Center Freq=200:5000" --seconds 3 -o out/bp-sweep.wav \
  --html out/bp-sweep.html >/dev/null
for type in LP HP BP Notch; do
  earlier=()
  [[ $type != LP ]] && earlier=(--add-to out/responses.html)
  $modhost response build/native/Module.dll --set "Filter Type=$type" --set "Center Freq=1000" \
    --set Bandwidth=1 "${earlier[@]}" --html out/responses.html >/dev/null
done
# timing's verdict belongs to the machine: the report is what is wanted here.
$modhost check build/native/Module.dll --html out/check.html >/dev/null || true

# A screenshot of each kind of report, as a browser shows it, without network.
sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox) # Chromium's sandbox refuses root
screenshot() { # PAGE PNG HEIGHT
  local profile
  profile=$(mktemp -d)
  chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync "${sandbox[@]}" --user-data-dir="$profile" \
    --host-resolver-rules="MAP * ~NOTFOUND" --hide-scrollbars --virtual-time-budget=10000 \
    --window-size=1100,"$3" --screenshot="$PWD/$2" "file://$PWD/$1" >/dev/null 2>&1
  rm -rf "$profile"
  echo "wrote $2 (from $1)"
}
screenshot out/bp-sweep.html out/report-render.png 1560
screenshot out/auto-wah.html out/report-run.png 1560
screenshot out/responses.html out/report-response.png 1160
screenshot out/check.html out/report-check.png 1400

echo
echo "Built:    build/native/Module.sep, build/native/Module.dll (Linux)"
echo "          build/win32/Module.sep, build/win32/Module.dll (32-bit Windows, to ship)"
echo "Reports:  out/*.html (open in any browser), screenshots out/report-*.png"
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
