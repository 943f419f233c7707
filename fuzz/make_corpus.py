#!/usr/bin/python3
"""Writes the fuzzers' seed programs into corpus/<target>/.

Each seed is a short program in the byte language the drivers read
(v1_driver.cpp, v2_driver.cpp): it sets an instance up and runs a typical
session, so that the fuzzers start from inputs that reach the modules' loops.
Run it again after changing the language; inputs the fuzzers found are kept
beside the seeds by hand (their names say what they found).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Indices into the drivers' choice tables (byte_program.h).
RATE = {8000: 0, 1000: 1, 100: 2, 11025: 3, 44100: 4, 48000: 5, 22050: 6, 96000: 7,
        192000: 8, 0: 9, -44100: 10, 1e9: 11, 'nan': 15}
BLOCK = {1: 0, 2: 1, 3: 2, 7: 3, 64: 4, 100: 5, 1000: 6, 1024: 7, 4096: 8}
SAMPLE = {0.0: 0, 1.0: 2, -1.0: 3, 0.5: 4, 0.1: 5, 0.01: 6, 0.001: 7, 2.0: 9, 10.0: 10,
          44.1: 13, 1e30: 14, 'inf': 16, 'nan': 18, 'subnormal': 22, 9.0: 35, -36.0: 37}


def word(value):
    """A small word as Word() reads it (-16 .. 79)."""
    assert -16 <= value < 80
    return [value + 16]


def u16(value):
    return [value & 0xFF, (value >> 8) & 0xFF]


# ---- version 1 ----

def v1_make(rate=None, block=None, pins=None, initial=None, callback=True):
    """initial: per plug (streaming, value or None), sent as status events at open."""
    setup = (1 if rate is not None else 0) | (2 if block is not None else 0) | \
            (4 if pins is not None else 0) | (16) | (32 if initial is not None else 0)
    out = [1 if callback else 0, setup]
    if rate is not None:
        out.append(RATE[rate])
    if block is not None:
        out.append(BLOCK[block])
    if pins is not None:
        out.append(pins + 4)
    if initial is not None:
        for streaming, value in initial:
            out.append(1 if streaming else 0)
            out += [1] if value is None else [0] + word(value)
    return out


def v1_process(count, slot=0):
    return [0 | slot << 7] + u16(count)


def v1_status(pin, state, value, offset, slot=0):
    return [3 | slot << 7, 1, pin + 2, 1, state] + word(value) + [3] + u16(offset)


def v1_blocks(n, slot=0):
    return [15 | slot << 7, n - 1]


def v1_resume_ahead(samples, slot=0):
    return [7 | slot << 7, 2] + u16(samples)


def v1_data_event(offset, slot=0):
    return [5 | slot << 7, 1, 0] + word(3) + word(-2) + word(0) + [3] + u16(offset)


def v1_write(pin, start, samples, slot=0):
    return [9 | slot << 7, pin] + u16(start) + [len(samples) - 1] + [SAMPLE[s] for s in samples]


def filter_initial(filter_type=0, mode=0, quality=0, streaming_input=True):
    plugs = [(streaming_input, None), (False, None), (False, None), (False, None),
             (False, filter_type)] + [(False, None)] * 5 + [(False, None), (False, mode),
                                                            (False, quality)]
    return plugs


FILTER_SEEDS = {
    'lowpass-streaming': v1_make(44100, 64, initial=filter_initial()) +
        v1_write(0, 0, [1.0, -1.0, 0.5, 'subnormal', 0.0]) + v1_blocks(4),
    'volts-fast': v1_make(48000, 100, initial=filter_initial(4, 1, 1)) +
        v1_write(1, 0, [0.5, 0.1, 1e30, 'nan', -1.0]) + v1_write(0, 0, [1.0] * 8) + v1_blocks(3),
    'custom-economy': v1_make(22050, 64, initial=filter_initial(7, 0, 0)) +
        v1_write(5, 0, [0.1, 0.1, 0.1]) + v1_write(8, 0, [-1.0, 2.0]) + v1_blocks(2),
    'events-inside-blocks': v1_make(44100, 64, initial=filter_initial(5)) +
        v1_status(4, 1, 6, 10) + v1_status(0, 0, 0, 30) + v1_status(12, 1, 1, 40) +
        v1_process(64) + v1_blocks(20),
    'idle-then-sleep-then-resume': v1_make(8000, 7, initial=filter_initial(streaming_input=False)) +
        v1_blocks(16) + v1_resume_ahead(5000) + v1_data_event(3) + v1_blocks(2),
    'two-rates': v1_make(44100, 64, initial=filter_initial(2, 1, 0)) + [0x80] +
        v1_make(8000, 64, initial=filter_initial(3)) + v1_blocks(2) + v1_blocks(2, slot=1) +
        [13] + v1_blocks(2),
    'bad-rate-fewer-pins': v1_make('nan', 3, pins=5, initial=filter_initial(1, 0, 1)) +
        v1_blocks(3),
}

PROBE1_SEEDS = {
    'every-datatype': v1_make(44100, 64, initial=[(True, None), (False, None), (False, 3),
                                                  (False, 7), (False, -5), (False, 9),
                                                  (False, 1)]) + v1_blocks(2),
    'more-host-pins': v1_make(None, 64, pins=12) + v1_status(9, 2, 4, 5) + v1_status(11, 1, 1, 5) +
        v1_process(64),
    'events-same-stamp-and-past': v1_make(None, 64) + v1_status(2, 1, 5, 8) +
        v1_status(3, 1, 1, 8) + v1_data_event(8) + v1_process(20) + [3, 1, 4, 1, 1] + word(2) +
        [0, 7] + v1_process(20),
    'resume-moves-overdue': v1_make(None, 100) + v1_status(4, 2, 40, 90) + v1_resume_ahead(300) +
        v1_process(10),
    'no-callback': v1_make(None, 2, callback=False) + v1_status(0, 2, 0, 1) + v1_blocks(3),
}

# ---- version 2 ----

def v2_make(rate=None, block=None, pins=None, variant=None, callback=True):
    setup = (2 if block is not None else 0) | (4 if pins is not None else 0)
    if rate is None:
        setup |= 9
    out = [1 if callback else 0, setup]
    if variant is not None:
        out.append(variant)
    if rate is not None:
        out.append(RATE[rate])
    if block is not None:
        out.append(BLOCK[block])
    if pins is not None:
        out.append(pins)
    return out


def v2_fill(plug, sample, slot=0):
    return [5 | slot << 7, plug, SAMPLE[sample]]


def v2_list(plug, value, slot=0):
    return [5 | slot << 7, plug, 1, value]


def v2_write(pin, start, samples, slot=0):
    return [3 | slot << 7, pin] + u16(start) + [len(samples) - 1, 1] + [SAMPLE[s] for s in samples]


def v2_ramp(pin, start, count, first, step, slot=0):
    return [3 | slot << 7, pin] + u16(start) + [count - 1, 0, SAMPLE[first], SAMPLE[step]]


def v2_blocks(n, slot=0):
    return [15 | slot << 7, n - 1]


def v2_process(count, slot=0):
    return [0 | slot << 7] + u16(count)


# LFO plugs: 0 In, 1 Depth, 2 Offset, 3 Freq, 4 Phase, 5 Wave, 6 Out, 7 Freq scale.
LFO_SEEDS = {
    'sine-441hz': v2_make(8000, 64) + v2_fill(3, 44.1) + v2_blocks(3),
    'triangle-phase': v2_make(11025, 100) + v2_fill(3, 10.0) + v2_list(5, 1) +
        v2_fill(4, 9.0) + v2_blocks(2) + v2_fill(4, -36.0) + v2_blocks(2),
    'square-khz-above-nyquist': v2_make(8000, 64) + v2_list(5, 2) + v2_list(7, 1) +
        v2_fill(3, 2.0) + v2_blocks(2),
    'frequency-ramp-and-idle': v2_make(1000, 64) + v2_ramp(3, 0, 64, 0.01, 0.1) + v2_blocks(2) +
        v2_write(3, 10, [0.0, 'nan', 'inf', 1e30, 'subnormal']) + v2_process(64),
    'wave-outside-list-reopen': v2_make(100, 7) + v2_fill(3, 1.0) + v2_list(5, 3) +
        v2_blocks(3) + [8, 1, RATE[8000], 10] + v2_blocks(2),
    'fewer-pins-bad-rate': v2_make('nan', 3, pins=5) + v2_fill(3, 44.1) + v2_blocks(2) + [0x80] +
        v2_make(0, 64) + v2_blocks(2, slot=1),
}


def probe2_act(code, pin=0, clock_ahead=0, value=0, slot=0):
    return [12 | slot << 7, code, 1, pin + 2, 2] + u16(clock_ahead) + word(value) + \
        [0, 1, 1] + word(0) + [pin + 2]


PROBE2_SEEDS = {
    'eight-plugs-events': v2_make(None, 64, variant=0) + probe2_act(2, 0, 10, 1) +
        probe2_act(1, 3, 20) + v2_blocks(2),
    'repeat-samples-extra-pins': v2_make(None, 64, pins=12, variant=1) + probe2_act(2, 0, 5) +
        probe2_act(3, 10, 3, 4) + v2_blocks(2),
    'repeat-list': v2_make(None, 2, pins=10, variant=2) + v2_list(7, 9) + v2_blocks(2),
    'own-stores': v2_make(None, 3, variant=3) + [7, 1, 1, 0, 2] + word(0) + [3] +
        probe2_act(4, 2, 0, 1) + v2_blocks(2),
    'variables': v2_make(None, 64, variant=4) + probe2_act(8, 5) + probe2_act(10, 0, 0, 3) +
        v2_blocks(1),
    'no-plugs-many-pins': v2_make(None, 64, pins=6, variant=5) + probe2_act(7, 3) + v2_blocks(1),
}


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, program in seeds.items():
        with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
            f.write(bytes(b & 0xFF for b in program))


def main():
    write('fuzz_filter', FILTER_SEEDS)
    write('fuzz_probe1', PROBE1_SEEDS)
    write('fuzz_lfo', LFO_SEEDS)
    write('fuzz_probe2', PROBE2_SEEDS)
    return 0


if __name__ == '__main__':
    sys.exit(main())
