#!/usr/bin/python3
"""Turns the benchmark JSON into docs/performance.md: the page on the design
(bench/design.md, written by hand), then the figures of the run: the machine,
ns per sample with the ratios to the peers, the targets, the cost of an event,
the opens, many instances in one process and the memory the tables take. The
rounds' notes stay in bench/notes.md; the report links to them.

usage: report.py RESULTS.json BASELINE.json SOURCE_ROOT OUTPUT.md [INSTANCES.json [WIN32.json]]
       report.py --refresh SOURCE_ROOT REPORT.md

INSTANCES.json is the run of instances_bench; its "before" figures are
bench/instances_baseline.json in SOURCE_ROOT. WIN32.json is module_timing's
run of the 32-bit Windows build under wine; it gets a section of its own.

--refresh writes REPORT.md again around the figures it holds, with the design
page as it stands now: for a change to the page without a bench run (which
takes the better part of an hour). A report from before the design page had
bench/notes.md pasted after its figures; those are left out.
"""
import datetime
import glob
import json
import os
import re
import subprocess
import sys

BLOCKS = (16, 64, 256, 1024)
SHORT_CALLS = (1, 8)
STATIC_LOOPS = ("EconomyHz", "EconomyVolts", "EconomyCustom", "FastHz", "FastVolts", "FastCustom", "Idle")
ECONOMY = ("EconomyHz", "EconomyVolts", "EconomyCustom")
FAST = ("FastHz", "FastVolts", "FastCustom")
EVENT_LOOPS = ("EconomyHz", "FastHz")
EVENT_COUNTS = (1, 16, 256)
WAVES = ("sine", "triangle", "square")
DRIVES = ("constant", "freq_modulated", "phase_modulated")
LFO_RATES = (44100, 96000, 192000)
INSTANCE_RATES = (44100, 96000)
KIB_PER_MB = 1e6 / 1024


def load(path):
    """name -> {ns_per_sample, ns_per_iteration}: the fastest repetition of each
    case (other work on the machine only ever adds time), or the median where
    only aggregates were kept."""
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    results = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        entry = {"ns_per_iteration": b["real_time"] * scale, "fastest": b.get("run_type") != "aggregate"}
        if b.get("items_per_second"):
            entry["ns_per_sample"] = 1e9 / b["items_per_second"]
        kept = results.get(name)
        if kept is None or (entry["fastest"] and (not kept["fastest"] or
                                                  entry["ns_per_iteration"] < kept["ns_per_iteration"])):
            results[name] = entry
    return results


def load_counters(path):
    """name -> {counter: value}: each counter's smallest value over the
    repetitions of a case (times only grow with other work; resident growth
    is the same in every repetition but for a page), or the median where only
    aggregates were kept."""
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    skip = {"name", "run_name", "run_type", "repetition_index", "repetitions", "threads",
            "iterations", "real_time", "cpu_time", "time_unit", "family_index",
            "per_family_instance_index", "aggregate_name", "aggregate_unit"}
    results, from_runs = {}, set()
    for b in data["benchmarks"]:
        aggregate = b.get("run_type") == "aggregate"
        if aggregate and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"]).replace("/manual_time", "")
        if aggregate and name in from_runs:
            continue
        if not aggregate:
            from_runs.add(name)
        counters = {k: v for k, v in b.items() if k not in skip and isinstance(v, (int, float))}
        kept = results.setdefault(name, {})
        for key, value in counters.items():
            kept[key] = value if key not in kept else min(kept[key], value)
    return results


def many_instances(out, now, before):
    """The "Many instances" section: before and after, and the targets."""
    out("## Many instances")
    out("")
    out("A polyphonic patch holds one instance per voice. `instances_bench` (a program of its")
    out("own, so that no other case's heap is in its figures) opens 32 oscillator instances at")
    out("one rate one after another and closes them, and opens 32 filters while one is already")
    out("open at 44100 (its tables current), then one at a rate no filter of the process has")
    out("opened at (the tables made anew) and one at 48000, the rate of another filter open all")
    out("along. Open time is the host's `MODOP_OPEN` as the stand-in host sends it; resident")
    out("growth is the process's resident memory after the open less before it (whole 4 KiB")
    out("pages, averaged over the rounds), with the host's buffers for the instance made")
    out("beforehand. Each figure is the smallest over the repetitions; \"slowest\" and")
    out("\"largest\" are the worst of the 31 in a round. \"before\" is the code before the")
    out("oscillator shared its tables and the filter kept its current tables")
    out("(`bench/instances_baseline.json`, measured as this run was).")
    out("")
    out("| case | before | after | target | met |")
    out("|---|---|---|---|---|")

    def row(text, case, counter, digits=1, target=None, limit=None):
        old = before.get(case, {}).get(counter)
        new = now.get(case, {}).get(counter)
        met = ""
        if limit is not None:
            met = "n/a" if new is None else ("met" if new <= limit else "not met")
        out(f"| {text} | {fmt(old, digits)} | {fmt(new, digits)} | {target or ''} | {met} |")

    for rate in INSTANCE_RATES:
        case = f"instances/lfo/{rate}"
        lfo = f"Oscillator at {rate}"
        row(f"{lfo}: 1st open, us", case, "first_open_us")
        row(f"{lfo}: 2nd to 32nd open, mean, us", case, "rest_open_us_mean")
        row(f"{lfo}: 2nd to 32nd open, slowest, us", case, "rest_open_us_max",
            target="at most 100 us each", limit=100)
        row(f"{lfo}: 1st instance, resident growth, KiB", case, "first_kib")
        row(f"{lfo}: 2nd to 32nd, resident growth, mean, KiB", case, "rest_kib_mean")
        row(f"{lfo}: 2nd to 32nd, resident growth, largest, KiB", case, "rest_kib_max",
            target="at most 16 KiB each", limit=16)
        if rate == 96000:
            row(f"{lfo}: 32 instances, resident in all, KiB", case, "all_kib", 0,
                target="at most 5 MB (4883 KiB)", limit=5 * KIB_PER_MB)
        else:
            row(f"{lfo}: 32 instances, resident in all, KiB", case, "all_kib", 0)
    case = "instances/filter/44100"
    row("Filter: open with current tables, mean, us", case, "current_open_us_mean",
        target="at most 20 us", limit=20)
    row("Filter: open with current tables, slowest, us", case, "current_open_us_max")
    row("Filter: open with a rebuild (a rate new to the process), us", case, "rebuild_open_us")
    row("Filter: open at the rate of another open filter, us", case, "other_rate_again_open_us")
    out("")


def ns(results, name):
    entry = results.get(name)
    return entry.get("ns_per_sample") if entry else None


def fmt(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b



def cell(value):
    return fmt(value) if value is not None else ""


def filter_section(out, now, before=None, h="##"):
    """ns per sample of every filter loop beside its peers; "before" from the
    baseline where one is given."""
    out(f"{h} Filter: ns per sample")
    out("")
    out("Static: every control sample constant. Swept: every control sample differs from the")
    out("one before (Fast loops design at every sample). Designed loops run EQ Peak, so the")
    out("Fast Hz and Fast volts rows are EQ Peak Fast. Peers: the bare recurrence (same sums,")
    out("same flush); the libm design: the cookbook EQ Peak designed at every sample with")
    out("libm's double sin, cos, sinh and pow, computed in double and stored as float")
    out("coefficients, as one writes it without tables; and, as a second peer only, the same")
    out("design in single precision with sinf, cosf, sinhf and powf, which is faster. All at")
    out("the same block size.")
    if before is not None:
        out("\"before\" is the same case measured before the hot paths were reworked")
        out("(`bench/baseline.json`).")
    out("")
    head = "| case | block | ns/sample | x recurrence | x libm design | x libm float design |"
    out(head + (" before |" if before is not None else ""))
    out("|---" * (7 if before is not None else 6) + "|")
    for loop in ECONOMY + FAST + ("Idle",):
        for controls in ("static", "swept"):
            for block in BLOCKS:
                name = f"filter/{loop}/{controls}/{block}"
                value = ns(now, name)
                row = (f"| {loop} {controls} | {block} | {fmt(value)} | "
                       f"{fmt(ratio(value, ns(now, f'peer/recurrence/{block}')))} | "
                       f"{fmt(ratio(value, ns(now, f'peer/libm_design/{block}')))} | "
                       f"{fmt(ratio(value, ns(now, f'peer/libm_float_design/{block}')))} |")
                out(row + (f" {fmt(ns(before, name))} |" if before is not None else ""))
    tail = " |" if before is not None else ""
    for block in BLOCKS:
        out(f"| peer: bare recurrence | {block} | {fmt(ns(now, f'peer/recurrence/{block}'))} | 1.00 | | |{tail}")
        out(f"| peer: libm design (double) | {block} | {fmt(ns(now, f'peer/libm_design/{block}'))} | | 1.00 | |{tail}")
        out(f"| peer: libm float design | {block} | {fmt(ns(now, f'peer/libm_float_design/{block}'))} "
            f"| | | 1.00 |{tail}")
    out("")


def oscillator_ratios(now, wave, drive):
    """The case's ratios to the sinf oscillator, the plain loop of its wave
    and drive, and (frequency modulated only) the position chain."""
    value = ns(now, f"lfo/{wave}/{drive}")
    sinf = "constant" if drive == "constant" else "freq_modulated"
    chain = ns(now, "peer/position_chain/freq_modulated") if drive == "freq_modulated" else None
    return (value, ratio(value, ns(now, f"peer/sinf_oscillator/{sinf}")),
            ratio(value, ns(now, f"peer/plain_loop/{wave}/{drive}")), ratio(value, chain))


def oscillator_section(out, now, before=None, h="##"):
    out(f"{h} Oscillator: ns per sample")
    out("")
    out("1024-sample blocks at 44100 samples per second. Constant: 37 Hz and a quarter-cycle")
    out("phase. Freq modulated: 5 to 300 Hz, a new frequency at every sample. Phase modulated:")
    out("0 to 360 degrees, a new phase at every sample. Peers: a phase accumulator calling sinf")
    out("at every sample, reading its frequency at every sample; the plain loop, the")
    out("oscillator's own steps written plainly (integer remainders, the sine index as a 64-bit")
    out("division, the cycle length divided out at every sample, no caches; a test holds it to")
    out("the module's outputs bit for bit), on the same inputs as the case; and the position")
    out("chain, only what one sample hands to the next under the freq modulated case's cycle")
    out("lengths (the counter, the rescale, the remainder): the limit of frequency modulation.")
    out("")
    out("| case | ns/sample | x sinf oscillator | x plain loop | x position chain |"
        + (" before |" if before is not None else ""))
    out("|---" * (6 if before is not None else 5) + "|")
    tail = " |" if before is not None else ""
    for wave in WAVES:
        for drive in DRIVES:
            value, to_sinf, to_plain, to_chain = oscillator_ratios(now, wave, drive)
            row = (f"| {wave} {drive.replace('_', ' ')} | {fmt(value)} | {fmt(to_sinf)} | "
                   f"{fmt(to_plain)} | {cell(to_chain)} |")
            out(row + (f" {fmt(ns(before, f'lfo/{wave}/{drive}'))} |" if before is not None else ""))
    for drive in ("constant", "freq_modulated"):
        out(f"| peer: sinf oscillator, {drive.replace('_', ' ')} | "
            f"{fmt(ns(now, f'peer/sinf_oscillator/{drive}'))} | 1.00 | | |{tail}")
    for wave in WAVES:
        for drive in DRIVES:
            out(f"| peer: plain loop, {wave} {drive.replace('_', ' ')} | "
                f"{fmt(ns(now, f'peer/plain_loop/{wave}/{drive}'))} | | 1.00 | |{tail}")
    out(f"| peer: position chain, freq modulated | "
        f"{fmt(ns(now, 'peer/position_chain/freq_modulated'))} | | | 1.00 |{tail}")
    out("")


def targets_section(out, now, title="## Targets (1024-sample blocks, ratios within this run)"):
    out(title)
    out("")
    out("| target | case | ratio | met |")
    out("|---|---|---|---|")
    rec = ns(now, "peer/recurrence/1024")
    libm = ns(now, "peer/libm_design/1024")

    def target(text, name, r, limit):
        out(f"| {text} | {name} | {fmt(r)} | {'met' if r is not None and r <= limit else 'not met'} |")

    for loop in ECONOMY:
        for controls in ("static", "swept"):
            target("Economy: at most 1.15 x recurrence", f"{loop} {controls}",
                   ratio(ns(now, f"filter/{loop}/{controls}/1024"), rec), 1.15)
    for loop in FAST:
        target("Fast, static controls: at most 1.15 x recurrence", f"{loop} static",
               ratio(ns(now, f"filter/{loop}/static/1024"), rec), 1.15)
    for loop in FAST[:2]:
        target("Fast (EQ Peak), every control changing: at most 2.0 x recurrence", f"{loop} swept",
               ratio(ns(now, f"filter/{loop}/swept/1024"), rec), 2.0)
    for loop in FAST[:2]:
        target("Fast, every control changing: at most 1/3 x libm design", f"{loop} swept",
               ratio(ns(now, f"filter/{loop}/swept/1024"), libm), 1 / 3)
    libm_float = ns(now, "peer/libm_float_design/1024")
    for loop in FAST[:2]:
        r = ratio(ns(now, f"filter/{loop}/swept/1024"), libm_float)
        out(f"| (for comparison, not the target) 1/3 x libm float design | {loop} swept | {fmt(r)} | "
            f"{'would be met' if r is not None and r <= 1 / 3 else 'would not be met'} |")
    for wave in WAVES:
        _, to_sinf, _, _ = oscillator_ratios(now, wave, "constant")
        target("Oscillator, constant: at most 0.5 x sinf", f"{wave} constant", to_sinf, 0.5)
        _, _, to_plain, _ = oscillator_ratios(now, wave, "phase_modulated")
        target("Oscillator, phase modulated: at most 0.5 x plain loop", f"{wave} phase modulated",
               to_plain, 0.5)
        _, _, to_plain, to_chain = oscillator_ratios(now, wave, "freq_modulated")
        by_plain = to_plain is not None and to_plain <= 0.7
        by_chain = to_chain is not None and to_chain <= 1.2
        met = {(True, True): "met, both", (True, False): "met, by the plain loop",
               (False, True): "met, by the position chain", (False, False): "not met"}
        out(f"| Oscillator, freq modulated: at most 0.7 x plain loop, or at most 1.2 x position chain "
            f"| {wave} freq modulated | {fmt(to_plain)} x plain loop, {fmt(to_chain)} x position chain "
            f"| {met[(by_plain, by_chain)]} |")
    out("")


def per_call(results, name):
    entry = results.get(name)
    return entry.get("ns_per_iteration") if entry else None


def short_calls_section(out, now, h="##"):
    """Calls of 1 and 8 samples, per call, and how 16-sample calls compare
    with 64-sample ones per sample."""
    out(f"{h} Short calls")
    out("")
    out("Calls of 1 and 8 samples, as events cut a host's block: each call starts where the last")
    out("one ended in a 1024-sample buffer, so swept controls still change at every sample. ns per")
    out("call, beside the bare recurrence over as many samples (a plain function call, no host")
    out("entry). \"16 / 64\": ns per sample in 16-sample blocks over ns per sample in 64-sample")
    out("blocks.")
    out("")
    out("| case | ns per 1-sample call | ns per 8-sample call | x recurrence, 1 | x recurrence, 8 | 16 / 64 |")
    out("|---|---|---|---|---|---|")
    rec1 = per_call(now, "peer/recurrence/1")
    rec8 = per_call(now, "peer/recurrence/8")
    for loop in STATIC_LOOPS:
        for controls in ("static", "swept"):
            prefix = f"filter/{loop}/{controls}"
            one = per_call(now, f"{prefix}/calls:1")
            eight = per_call(now, f"{prefix}/calls:8")
            out(f"| {loop} {controls} | {fmt(one, 1)} | {fmt(eight, 1)} | {fmt(ratio(one, rec1))} | "
                f"{fmt(ratio(eight, rec8))} | {fmt(ratio(ns(now, f'{prefix}/16'), ns(now, f'{prefix}/64')))} |")
    for wave in WAVES:
        for drive in DRIVES:
            prefix = f"lfo/{wave}/{drive}"
            one = per_call(now, f"{prefix}/calls:1")
            eight = per_call(now, f"{prefix}/calls:8")
            out(f"| oscillator {wave} {drive.replace('_', ' ')} | {fmt(one, 1)} | {fmt(eight, 1)} | | | "
                f"{fmt(ratio(ns(now, f'{prefix}/16'), ns(now, f'{prefix}/64')))} |")
    out(f"| peer: bare recurrence | {fmt(rec1, 1)} | {fmt(rec8, 1)} | 1.00 | 1.00 | "
        f"{fmt(ratio(ns(now, 'peer/recurrence/16'), ns(now, 'peer/recurrence/64')))} |")
    out("")


def oscillator_blocks_section(out, now, h="##"):
    out(f"{h} Oscillator at host block sizes: ns per sample")
    out("")
    out("The oscillator cases in blocks of 16, 64 and 256 samples from the buffer's start, beside")
    out("the 1024-sample figure of the table above.")
    out("")
    out("| case | " + " | ".join(str(b) for b in BLOCKS) + " |")
    out("|---" * (len(BLOCKS) + 1) + "|")
    for wave in WAVES:
        for drive in DRIVES:
            cells = [fmt(ns(now, f"lfo/{wave}/{drive}" + ("" if b == 1024 else f"/{b}"))) for b in BLOCKS]
            out(f"| {wave} {drive.replace('_', ' ')} | " + " | ".join(cells) + " |")
    out("")


def block_targets_section(out, now, title="## Targets at host block sizes (ratios within this run)"):
    out(title)
    out("")
    out("| target | case | ratio | met |")
    out("|---|---|---|---|")

    def target(text, name, r, limit):
        out(f"| {text} | {name} | {fmt(r)} | {'met' if r is not None and r <= limit else 'not met'} |")

    for block, limit in ((64, 1.10), (1024, 1.05)):
        rec = ns(now, f"peer/recurrence/{block}")
        for loop in STATIC_LOOPS:
            target(f"Static loop, {block}-sample blocks: at most {limit:.2f} x recurrence", f"{loop} static",
                   ratio(ns(now, f"filter/{loop}/static/{block}"), rec), limit)
    for block, limit in ((1024, 1.5), (64, 1.7)):
        rec = ns(now, f"peer/recurrence/{block}")
        for loop in ("FastHz", "FastVolts"):
            target(f"Fast (EQ Peak), every control changing, {block}-sample blocks: at most {limit} x recurrence",
                   f"{loop} swept", ratio(ns(now, f"filter/{loop}/swept/{block}"), rec), limit)
    chain = ns(now, "peer/position_chain/freq_modulated")
    for wave in WAVES:
        target("Oscillator, freq modulated: at most 1.2 x position chain", f"{wave} freq modulated",
               ratio(ns(now, f"lfo/{wave}/freq_modulated"), chain), 1.2)
    for loop in STATIC_LOOPS:
        for controls in ("static", "swept"):
            prefix = f"filter/{loop}/{controls}"
            target("16-sample calls: at most 1.5 x the cost per sample of 64-sample calls",
                   f"{loop} {controls}", ratio(ns(now, f"{prefix}/16"), ns(now, f"{prefix}/64")), 1.5)
    out("")


def win32_section(out, timing, cache_dir):
    """The shipped 32-bit Windows build, timed by module_timing under wine."""
    compiler = compiler_of(cache_dir)
    try:
        wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        wine = "unknown"
    out("## The shipped build: 32-bit Windows, under wine")
    out("")
    out("The same cases, built as the DLLs we ship (the win32 Release build, cross-built with")
    out("mingw-w64, SSE2 arithmetic) and timed by `module_timing.exe` under wine, which loads")
    out("the win32 `Module.dll` and `Module.sep` through their exports with the stand-in host,")
    out("as modhost.exe does. Each figure is the fastest of the repetitions (a batch of")
    out("iterations sized to 0.2 s or more, timed with QueryPerformanceCounter, one batch of")
    out("every case per round). Wine runs the")
    out("code natively, so these are the module's own costs; ratios are within this run and")
    out("against peers built by the same compiler for the same target. The C runtime's sin,")
    out("cos, sinh, pow and sinf here are many times slower than glibc's, so the libm design")
    out("and sinf peers mean little in this build; the bare recurrence, the plain loop (whose")
    out("64-bit divisions and remainders are calls into libgcc on i686) and the position chain")
    out("are like for like.")
    out("")
    out(f"- Compiler: {compiler}")
    out(f"- Wine: {wine}")
    out("")
    filter_section(out, timing, h="###")
    short_calls_section(out, timing, h="###")
    oscillator_section(out, timing, h="###")
    oscillator_blocks_section(out, timing, h="###")
    targets_section(out, timing, "### Targets in the shipped build (1024-sample blocks, ratios within this run)")
    block_targets_section(out, timing, "### Targets at host block sizes in the shipped build (ratios within this run)")


def compiler_of(build_dir):
    """The first line of --version of the build's C++ compiler: from the cache,
    or, where a toolchain file named it, from CMake's record of the compiler."""
    path = None
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache):
        m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", open(cache).read(), re.M)
        path = m.group(1) if m else None
    if path is None:
        for record in glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake")):
            m = re.search(r'^set\(CMAKE_CXX_COMPILER "(.*)"\)$', open(record).read(), re.M)
            path = m.group(1) if m else path
    if path is None:
        return "unknown"
    try:
        return subprocess.run([path, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        return path


def machine(results_path, source_root):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cores = os.cpu_count()
    compiler = compiler_of(os.path.dirname(os.path.abspath(results_path)))
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return cpu, cores, compiler, date


def table_sizes(source_root):
    header = open(os.path.join(source_root, "filter", "filter_tables.h")).read()
    sizes = dict(re.findall(r"constexpr int32_t (\w+_TABLE_SIZE) = (\d+);", header))
    return {k: int(v) for k, v in sizes.items()}


TITLE = "# Performance"
# Where the figures begin in a report, so that --refresh finds them.
FIGURES_MARK = "<!-- The figures below are written by bench/report.py from one run of scripts/bench.sh. -->"


def design_page(source_root):
    with open(os.path.join(source_root, "bench", "design.md")) as f:
        return f.read().rstrip()


def write_report(output, source_root, figures):
    """The title, the design page, then the figures (a list of lines)."""
    lines = [TITLE, "",
             "The design as it stands and why, then the figures of the last run of `scripts/bench.sh`.",
             "What each round tried, kept and dropped, with its own measurements, is in",
             "[`bench/notes.md`](../bench/notes.md).", "",
             design_page(source_root), "", "## The figures of the last run", "", FIGURES_MARK, ""]
    lines += figures
    while lines and lines[-1] == "":
        lines.pop()
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")


def figures_of(report, source_root):
    """The figures' lines of a report this script wrote, with or without the
    design page."""
    lines = report.splitlines()
    if FIGURES_MARK in lines:
        lines = lines[lines.index(FIGURES_MARK) + 1:]
    elif lines and lines[0] == TITLE:
        lines = lines[1:]
    else:
        sys.exit("report.py: the report has no figures written by this script")
    notes = os.path.join(source_root, "bench", "notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            first = f.readline().rstrip("\n")
        if first in lines:
            lines = lines[:lines.index(first)]
    while lines and lines[0] == "":
        lines.pop(0)
    return lines


def refresh(source_root, report_path):
    with open(report_path) as f:
        figures = figures_of(f.read(), source_root)
    write_report(report_path, source_root, figures)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--refresh":
        refresh(sys.argv[2], sys.argv[3])
        return
    results_path, baseline_path, source_root, output = sys.argv[1:5]
    instances_path = sys.argv[5] if len(sys.argv) > 5 else None
    win32_path = sys.argv[6] if len(sys.argv) > 6 else None
    now = load(results_path)
    before = load(baseline_path)
    cpu, cores, compiler, date = machine(results_path, source_root)
    lines = []
    out = lines.append

    out("Written by `scripts/bench.sh` from one run of `module_bench` (Release build). The")
    out("modules are driven through their exports and records with the stand-in host, as the")
    out("host drives them; each figure is the fastest of the repetitions, since other work on the")
    out("machine only ever adds time. Figures from a shared or virtual machine still move by")
    out("several per cent from run to run; ratios within one run are steadier than the absolute")
    out("figures. The figures of the shipped 32-bit Windows build, timed under wine by")
    out("`module_timing` from the same cases, have a section of their own below.")
    out("")
    out(f"- Machine: {cpu}, {cores} cores")
    out(f"- Compiler: {compiler}")
    out(f"- Date: {date}")
    out("")

    filter_section(out, now, before)
    short_calls_section(out, now)
    oscillator_section(out, now, before)
    oscillator_blocks_section(out, now)
    targets_section(out, now)
    block_targets_section(out, now)

    out("## Cost of one carried-out event")
    out("")
    out("A status event re-announcing \"Gain\": carried out, it applies the status, selects the")
    out("loop again, announces the output to the host (the stand-in host records the request)")
    out("and cuts the block. Cost = (block with N events - block without) / N; the events are")
    out("handed over latest first, so that queueing them walks no list. With a single event")
    out("the difference is within the run-to-run noise; the 16 and 256 rows are the figures.")
    out("")
    out("| loop | events per 1024 samples | ns per event |")
    out("|---|---|---|")
    for loop in EVENT_LOOPS:
        base = now.get(f"filter/{loop}/static/1024", {}).get("ns_per_iteration")
        for count in EVENT_COUNTS:
            with_events = now.get(f"filter/{loop}/static/1024/events:{count}", {}).get("ns_per_iteration")
            cost = None if base is None or with_events is None else (with_events - base) / count
            out(f"| {loop} | {count} | {fmt(cost, 1)} |")
    out("")

    out("## Open")
    out("")
    out("A new instance through the export, its plug descriptions, open and close.")
    out("")
    out("| case | us per open | before |")
    out("|---|---|---|")
    names = ["filter/open"] + [f"lfo/open/{rate}" for rate in LFO_RATES]
    for name in names:
        value = now.get(name, {}).get("ns_per_iteration")
        old = before.get(name, {}).get("ns_per_iteration")
        out(f"| {name} | {fmt(None if value is None else value / 1e3, 1)} | "
            f"{fmt(None if old is None else old / 1e3, 1)} |")
    out("")

    many_instances(out, load_counters(instances_path),
                   load_counters(os.path.join(source_root, "bench", "instances_baseline.json")))

    out("## Memory")
    out("")
    sizes = table_sizes(source_root)
    total = sum(sizes.values()) * 4
    out("Oscillator: its sine table, 10 entries of 4 bytes per unit of the sample rate, one per")
    out("rate in the process, shared by every instance open at that rate: from the first of them")
    out("opening to the last closing.")
    out("")
    out("| sample rate | entries | bytes |")
    out("|---|---|---|")
    for rate in LFO_RATES:
        out(f"| {rate} | {10 * rate} | {40 * rate} |")
    out("")
    out("Filter, per process: one set of its five tables for each sample rate (and floating-point")
    out("control word) that instances were opened at, shared by every instance and kept while any")
    out("instance is left; once the last one closes only the set in force stays. A host at one rate")
    out("has one set.")
    out("")
    out("| table | entries | bytes |")
    out("|---|---|---|")
    for name, size in sizes.items():
        out(f"| {name.replace('_SIZE', '').lower()} | {size} | {4 * size} |")
    out(f"| total | {sum(sizes.values())} | {total} |")
    out("")

    if win32_path and os.path.exists(win32_path):
        win32_section(out, load(win32_path), os.path.dirname(os.path.abspath(win32_path)))

    write_report(output, source_root, lines)


if __name__ == "__main__":
    main()
