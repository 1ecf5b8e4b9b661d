#!/usr/bin/python3
"""What drawing a long trace costs: writes a trace of N records (10^6 unless
told, a day at -i 86), as the tool writes them, then draws it with
plot-trace and prints the wall time, the CPU time and the peak resident
memory of that run, and whether the one-sample spike the trace holds made it
into the picture's data. Prints figures; it asserts no time.

    bench/plot_trace_bench.py [--records N] [--format csv|json] [--plot PATH]
"""
import argparse
import importlib.machinery
import importlib.util
import math
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_plot_trace(path):
    loader = importlib.machinery.SourceFileLoader("plot_trace", path)
    spec = importlib.util.spec_from_loader("plot_trace", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def write_trace(path, records, json_lines):
    """A lively board sampled every 86 ms from 18:00:00 UTC: the load a slow
    wave, the frequency and cores stepping with it, and in the middle one
    sample at 100 % and 1000 MHz that no neighbour comes near."""
    period = 86_000_000
    start_mono = 5_000_000_000
    spike = records // 2
    with open(path, "w", buffering=1 << 20) as f:
        if not json_lines:
            f.write("utc,mono_ns,busy_time,idle_time,util_pct,norm_util_pct,freq_mhz,cur_freq_hz,"
                    "cores,max_cores,core_mask\n")
        for n in range(records):
            mono = start_mono + n * period
            ms = 18 * 3600_000 + n * period // 1_000_000
            utc = "2026-12-16T%02d:%02d:%02d.%03dZ" % (ms // 3600_000 % 24, ms // 60_000 % 60,
                                                       ms // 1000 % 60, ms % 1000)
            level = (n // 200) % 5
            busy = 20_000 + level * 15_000 + (n * 7919) % 1000
            if n == spike:
                busy = 100_000
            idle = 100_000 - busy
            mhz = 200 + 100 * level if n != spike else 1000
            cores = 2 + level
            util = busy * 100 / (busy + idle)
            norm = cores * mhz * util / (10 * 800)
            mask = "0x%x" % ((1 << cores) - 1)
            if json_lines:
                f.write('{"utc":"%s","mono_ns":%d,"busy_time":%d,"idle_time":%d,"util_pct":%.2f,'
                        '"norm_util_pct":%.2f,"freq_mhz":%d,"cur_freq_hz":%d,"cores":%d,"max_cores":10,'
                        '"core_mask":"%s"}\n' % (utc, mono, busy, idle, util, norm, mhz, mhz * 1_000_000,
                                                 cores, mask))
            else:
                f.write("%s,%d,%d,%d,%.2f,%.2f,%d,%d,%d,10,%s\n" % (utc, mono, busy, idle, util, norm, mhz,
                                                                 mhz * 1_000_000, cores, mask))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=10**6)
    parser.add_argument("--format", choices=("csv", "json"), default="csv")
    parser.add_argument("--plot", default=os.path.join(HERE, "..", "scripts", "plot-trace"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        trace = os.path.join(work, "day." + args.format)
        picture = os.path.join(work, "day.png")
        t0 = time.monotonic()
        write_trace(trace, args.records, args.format == "json")
        written = time.monotonic() - t0
        size = os.path.getsize(trace)
        print(f"trace: {args.records} records, {args.format}, {size / 1e6:.1f} MB, written in {written:.1f} s")

        t0 = time.monotonic()
        child = subprocess.Popen(["/usr/bin/python3", args.plot, trace, "-o", picture],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - t0
        out, err = child.stdout.read().decode(), child.stderr.read().decode()
        child.stdout.close()
        child.stderr.close()
        code = os.waitstatus_to_exitcode(status)
        print(f"plot-trace: exit status {code}: {(out or err).strip()}")
        print(f"plot-trace: {wall:.1f} s wall, {usage.ru_utime + usage.ru_stime:.1f} s CPU, "
              f"peak resident memory {usage.ru_maxrss / 1024:.0f} MB")

        # The reduction the picture is drawn from, computed again here: the
        # spike is its highest point on both panels.
        plot_trace = load_plot_trace(args.plot)
        with open(trace, "rb") as f:
            summary = plot_trace.summarise(f)
        _, util = summary.series("util_pct")
        _, mhz = summary.series("cur_freq_mhz")
        kept = len(util)
        print(f"drawn from: {kept} points per series ({kept / args.records:.2%} of the samples); "
              f"highest utilisation {max(util):.2f} %, highest frequency {max(mhz):.0f} MHz "
              f"(the spike: 100.00 %, 1000 MHz)")
        if code != 0 or not math.isclose(max(util), 100) or not math.isclose(max(mhz), 1000):
            sys.exit(1)


if __name__ == "__main__":
    main()
