#!/usr/bin/python3
"""Draws modhost's plots from the CSV files modhost writes.

  modhost_plot.py signals CSV PNG RATE TITLE   waveform and magnitude spectrum
  modhost_plot.py response CSV PNG TITLE       magnitude (dB) and phase over log frequency

modhost starts it with /usr/bin/python3; the PNG is written in place (modhost
gives it a temporary name and renames it when done).
"""
import csv
import sys


def fail(message):
    print("modhost_plot: " + message, file=sys.stderr)
    sys.exit(1)


try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
except ImportError as missing:
    fail("matplotlib is not installed for %s (%s); on Debian install python3-matplotlib"
         % (sys.executable, missing))

# Long signals are drawn as their envelope: one min/max pair per column.
ENVELOPE_COLUMNS = 2000
# Segments of up to this many samples, at least two of them: fine enough
# to show a slow oscillator's line, several averaged for noise.
SPECTRUM_SEGMENT = 65536
SPECTRUM_RANGE_DB = 140.0
# The spectrum is drawn as the loudest bin of each of this many equal steps
# on the logarithmic axis: lines stay visible, noise does not blacken it.
SPECTRUM_COLUMNS = 1200
RESPONSE_RANGE_DB = 100.0
FIGURE_SIZE = (9.0, 6.5)
DPI = 100
PALETTE_COLOURS = 64


def read_csv(path):
    with open(path, newline="") as table:
        header = next(csv.reader(table))
    data = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    if data.shape[0] == 0:
        fail("%s holds no rows" % path)
    return header, data


def draw_waveform(axes, time, values, name):
    if len(values) <= 2 * ENVELOPE_COLUMNS:
        axes.plot(time, values, linewidth=0.8, label=name)
        return
    columns = len(values) // ENVELOPE_COLUMNS
    used = columns * ENVELOPE_COLUMNS
    shaped = values[:used].reshape(ENVELOPE_COLUMNS, columns)
    starts = time[:used:columns]
    lowest, highest = shaped.min(axis=1), shaped.max(axis=1)
    line, = axes.plot(starts, highest, linewidth=0.8, label=name)
    axes.plot(starts, lowest, linewidth=0.8, color=line.get_color())
    axes.fill_between(starts, lowest, highest, color=line.get_color(), alpha=0.4, linewidth=0)


def spectrum_dbfs(values, rate):
    """Averaged Hann-windowed periodograms; a full-scale sine reads 0 dBFS."""
    size = SPECTRUM_SEGMENT
    while size > len(values) // 2 and size > 16:
        size //= 2
    size = min(size, len(values))
    window = np.hanning(size) if size > 1 else np.ones(1)
    hop = max(size // 2, 1)
    power = None
    count = 0
    for start in range(0, len(values) - size + 1, hop):
        bins = np.abs(np.fft.rfft(values[start:start + size] * window)) / (window.sum() / 2.0)
        power = bins ** 2 if power is None else power + bins ** 2
        count += 1
    magnitude = np.sqrt(power / count)
    frequency = np.fft.rfftfreq(size, 1.0 / rate)
    level = 20.0 * np.log10(np.maximum(magnitude[1:], 1e-15))
    # A single sample has no bin above DC; samples near the float limit
    # overflow the transform. Both leave nothing to draw.
    drawable = np.isfinite(level)
    return peak_per_column(frequency[1:][drawable], level[drawable])


def finite_part(values, rate, name):
    """A signal that overflows (an unstable filter) is drawn up to its first
    infinity or NaN, and the legend says where that is."""
    bad = np.flatnonzero(~np.isfinite(values))
    if len(bad) == 0:
        return values, values, name
    first = bad[0]
    shown = np.where(np.isfinite(values), values, np.nan)
    shown[first:] = np.nan
    return shown, values[:first], "%s (not finite from %.6g s on)" % (name, first / rate)


def peak_per_column(frequency, level):
    if len(frequency) <= SPECTRUM_COLUMNS:
        return frequency, level
    edges = np.geomspace(frequency[0], frequency[-1], SPECTRUM_COLUMNS + 1)
    column = np.clip(np.searchsorted(edges, frequency, side="right") - 1, 0, SPECTRUM_COLUMNS - 1)
    peaks = np.full(SPECTRUM_COLUMNS, -np.inf)
    np.maximum.at(peaks, column, level)
    used = np.isfinite(peaks)
    centres = np.sqrt(edges[:-1] * edges[1:])
    return centres[used], peaks[used]


def plot_signals(csv_path, png_path, rate_text, title):
    rate = float(rate_text)
    header, data = read_csv(csv_path)
    time = data[:, 0]
    figure, (wave, spectrum) = plt.subplots(2, 1, figsize=FIGURE_SIZE)
    top = None
    for column, name in enumerate(header[1:], start=1):
        shown, finite, label = finite_part(data[:, column], rate, name.strip())
        draw_waveform(wave, time, shown, label)
        frequency, level = spectrum_dbfs(finite, rate) if len(finite) > 1 else ([], [])
        if len(level) == 0:
            continue
        spectrum.semilogx(frequency, level, linewidth=0.8, label=label)
        top = level.max() if top is None else max(top, level.max())
    wave.set_xlabel("time (s)")
    wave.set_ylabel("sample value")
    wave.set_title("waveform")
    wave.grid(True, alpha=0.3)
    spectrum.set_xlabel("frequency (Hz)")
    spectrum.set_ylabel("magnitude (dB re full-scale sine)")
    spectrum.set_title("spectrum")
    spectrum.grid(True, which="both", alpha=0.3)
    if top is not None:
        spectrum.set_ylim(top - SPECTRUM_RANGE_DB, top + 10.0)
    else:
        spectrum.text(0.5, 0.5, "too few finite samples for a spectrum", ha="center",
                      va="center", transform=spectrum.transAxes)
    for axes in (wave, spectrum):
        if axes.get_legend_handles_labels()[0]:
            axes.legend(loc="upper right", fontsize="small")
    finish(figure, png_path, title)


def plot_response(csv_path, png_path, title):
    header, data = read_csv(csv_path)
    if header[:3] != ["frequency_hz", "magnitude_db", "phase_deg"]:
        fail("%s is no response table (its columns: %s)" % (csv_path, ", ".join(header)))
    frequency, magnitude, phase = data[1:, 0], data[1:, 1], data[1:, 2]
    figure, (gain, angle) = plt.subplots(2, 1, figsize=FIGURE_SIZE, sharex=True,
                                         gridspec_kw={"height_ratios": [2, 1]})
    gain.semilogx(frequency, magnitude, linewidth=1.0)
    top = magnitude.max()
    bottom = max(magnitude.min(), top - RESPONSE_RANGE_DB)
    gain.set_ylim(bottom - 3.0, top + 3.0)
    gain.set_ylabel("magnitude (dB)")
    gain.grid(True, which="both", alpha=0.3)
    angle.semilogx(frequency, phase, linewidth=1.0, color="tab:orange")
    angle.set_ylim(-190.0, 190.0)
    angle.set_yticks([-180, -90, 0, 90, 180])
    angle.set_ylabel("phase (degrees)")
    angle.set_xlabel("frequency (Hz)")
    angle.grid(True, which="both", alpha=0.3)
    # From 10 Hz (or the first bin above it): the bins below say little.
    angle.set_xlim(max(frequency[0], min(10.0, frequency[-1] / 100.0)), frequency[-1])
    finish(figure, png_path, title)


def finish(figure, png_path, title):
    if title:
        figure.suptitle(title)
    figure.tight_layout()
    figure.savefig(png_path, format="png", dpi=DPI)
    plt.close(figure)
    shrink(png_path)


def shrink(png_path):
    """A plot has few colours: a palette of them makes the file a third as large."""
    try:
        from PIL import Image
    except ImportError:
        return
    with Image.open(png_path) as image:
        small = image.convert("RGB").quantize(colors=PALETTE_COLOURS)
    small.save(png_path, format="PNG", optimize=True)


def main(arguments):
    if len(arguments) == 5 and arguments[0] == "signals":
        plot_signals(*arguments[1:])
    elif len(arguments) == 4 and arguments[0] == "response":
        plot_response(*arguments[1:])
    else:
        fail("usage: modhost_plot.py signals CSV PNG RATE TITLE | response CSV PNG TITLE")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except (OSError, ValueError) as problem:
        fail(str(problem))
