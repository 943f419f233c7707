#!/usr/bin/python3
"""Turns the benchmark JSON into docs/performance.md: the machine, ns per
sample with the ratios to the peers, the targets, the cost of an event, the
opens, many instances in one process and the memory the tables take.

usage: report.py RESULTS.json BASELINE.json SOURCE_ROOT OUTPUT.md [INSTANCES.json]

INSTANCES.json is the run of instances_bench; its "before" figures are
bench/instances_baseline.json in SOURCE_ROOT.
"""
import datetime
import json
import os
import re
import subprocess
import sys

BLOCKS = (64, 1024)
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


def machine(results_path, source_root):
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    cores = os.cpu_count()
    compiler = "unknown"
    cache = os.path.join(os.path.dirname(os.path.abspath(results_path)), "CMakeCache.txt")
    if os.path.exists(cache):
        text = open(cache).read()
        m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", text, re.M)
        if m:
            try:
                out = subprocess.run([m.group(1), "--version"], capture_output=True, text=True)
                compiler = out.stdout.splitlines()[0]
            except OSError:
                compiler = m.group(1)
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return cpu, cores, compiler, date


def table_sizes(source_root):
    header = open(os.path.join(source_root, "filter", "filter_tables.h")).read()
    sizes = dict(re.findall(r"constexpr int32_t (\w+_TABLE_SIZE) = (\d+);", header))
    return {k: int(v) for k, v in sizes.items()}


def main():
    results_path, baseline_path, source_root, output = sys.argv[1:5]
    instances_path = sys.argv[5] if len(sys.argv) > 5 else None
    now = load(results_path)
    before = load(baseline_path)
    cpu, cores, compiler, date = machine(results_path, source_root)
    lines = []
    out = lines.append

    out("# Performance")
    out("")
    out("Written by `scripts/bench.sh` from one run of `module_bench` (Release build). The")
    out("modules are driven through their exports and records with the stand-in host, as the")
    out("host drives them; each figure is the fastest of the repetitions, since other work on the")
    out("machine only ever adds time. Figures from a shared or virtual machine still move by")
    out("several per cent from run to run; ratios within one run are steadier than the absolute")
    out("figures.")
    out("")
    out(f"- Machine: {cpu}, {cores} cores")
    out(f"- Compiler: {compiler}")
    out(f"- Date: {date}")
    out("")

    out("## Filter: ns per sample")
    out("")
    out("Static: every control sample constant. Swept: every control sample differs from the")
    out("one before (Fast loops design at every sample). Designed loops run EQ Peak. Peers: the")
    out("bare recurrence (same sums, same flush); the libm design, the peer the issue names: the")
    out("cookbook EQ Peak designed at every sample with libm's double sin, cos, sinh and pow,")
    out("computed in double and stored as float coefficients, as one writes it without tables;")
    out("and, as a second peer only, the same design in single precision with sinf, cosf, sinhf")
    out("and powf, which is faster. The Fast target is judged against the libm design; the")
    out("ratio to the float peer is shown beside it. All at the same block size. \"before\" is")
    out("the same case measured before the hot paths were reworked (`bench/baseline.json`).")
    out("")
    out("| case | block | ns/sample | x recurrence | x libm design | x libm float design | before |")
    out("|---|---|---|---|---|---|---|")
    for loop in ECONOMY + FAST + ("Idle",):
        for controls in ("static", "swept"):
            for block in BLOCKS:
                name = f"filter/{loop}/{controls}/{block}"
                value = ns(now, name)
                out(f"| {loop} {controls} | {block} | {fmt(value)} | "
                    f"{fmt(ratio(value, ns(now, f'peer/recurrence/{block}')))} | "
                    f"{fmt(ratio(value, ns(now, f'peer/libm_design/{block}')))} | "
                    f"{fmt(ratio(value, ns(now, f'peer/libm_float_design/{block}')))} | "
                    f"{fmt(ns(before, name))} |")
    for block in BLOCKS:
        out(f"| peer: bare recurrence | {block} | {fmt(ns(now, f'peer/recurrence/{block}'))} | 1.00 | | | |")
        out(f"| peer: libm design (double) | {block} | {fmt(ns(now, f'peer/libm_design/{block}'))} | | 1.00 | | |")
        out(f"| peer: libm float design | {block} | {fmt(ns(now, f'peer/libm_float_design/{block}'))} "
            f"| | | 1.00 | |")
    out("")

    out("## Oscillator: ns per sample")
    out("")
    out("1024-sample blocks at 44100 samples per second. Constant: 37 Hz and a quarter-cycle")
    out("phase. Freq modulated: 5 to 300 Hz, a new frequency at every sample. Phase modulated:")
    out("0 to 360 degrees, a new phase at every sample. Peer: a phase accumulator calling sinf")
    out("at every sample, reading its frequency at every sample.")
    out("")
    out("| case | ns/sample | x sinf oscillator | before |")
    out("|---|---|---|---|")
    for wave in WAVES:
        for drive in DRIVES:
            name = f"lfo/{wave}/{drive}"
            peer = "constant" if drive == "constant" else "freq_modulated"
            value = ns(now, name)
            out(f"| {wave} {drive.replace('_', ' ')} | {fmt(value)} | "
                f"{fmt(ratio(value, ns(now, f'peer/sinf_oscillator/{peer}')))} | {fmt(ns(before, name))} |")
    for drive in ("constant", "freq_modulated"):
        out(f"| peer: sinf oscillator, {drive.replace('_', ' ')} | "
            f"{fmt(ns(now, f'peer/sinf_oscillator/{drive}'))} | 1.00 | |")
    out("")

    out("## Targets (1024-sample blocks, ratios within this run)")
    out("")
    out("| target | case | ratio | met |")
    out("|---|---|---|---|")
    rec = ns(now, "peer/recurrence/1024")
    libm = ns(now, "peer/libm_design/1024")
    def target(text, name, r, ok):
        out(f"| {text} | {name} | {fmt(r)} | {'met' if ok else 'not met'} |")
    for loop in ECONOMY:
        for controls in ("static", "swept"):
            r = ratio(ns(now, f"filter/{loop}/{controls}/1024"), rec)
            target("Economy: at most 1.15 x recurrence", f"{loop} {controls}", r,
                   r is not None and r <= 1.15)
    for loop in FAST:
        r = ratio(ns(now, f"filter/{loop}/static/1024"), rec)
        target("Fast, static controls: at most 1.15 x recurrence", f"{loop} static", r,
               r is not None and r <= 1.15)
    for loop in FAST[:2]:
        r = ratio(ns(now, f"filter/{loop}/swept/1024"), libm)
        target("Fast, every control changing: at most 1/3 x libm design", f"{loop} swept", r,
               r is not None and r <= 1 / 3)
    libm_float = ns(now, "peer/libm_float_design/1024")
    for loop in FAST[:2]:
        r = ratio(ns(now, f"filter/{loop}/swept/1024"), libm_float)
        out(f"| (for comparison, not the target) 1/3 x libm float design | {loop} swept | {fmt(r)} | "
            f"{'would be met' if r is not None and r <= 1 / 3 else 'would not be met'} |")
    for wave in WAVES:
        r = ratio(ns(now, f"lfo/{wave}/constant"), ns(now, "peer/sinf_oscillator/constant"))
        target("Oscillator, constant: at most 0.5 x sinf", f"{wave} constant", r,
               r is not None and r <= 0.5)
        for drive in DRIVES[1:]:
            r = ratio(ns(now, f"lfo/{wave}/{drive}"), ns(now, "peer/sinf_oscillator/freq_modulated"))
            target("Oscillator, modulated: at most 1.0 x sinf", f"{wave} {drive.replace('_', ' ')}",
                   r, r is not None and r <= 1.0)
    out("")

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

    notes = os.path.join(source_root, "bench", "notes.md")
    if os.path.exists(notes):
        out(open(notes).read().rstrip())
        out("")

    with open(output, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
