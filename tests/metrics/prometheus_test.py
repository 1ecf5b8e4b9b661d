#!/usr/bin/env python3
"""The metrics as a rack of boards sees them: Debian's node exporter (only its
textfile collector) serves the file of a monitor running on the simulated
board, Debian's Prometheus scrapes the exporter every second, and its HTTP API
answers the queries docs/many-boards.md gives. The utilisation Prometheus computes over
the run must agree with the trace's mean Instant Util within 1 %; promtool
must find nothing to say about the file.

Both servers listen on loopback on ports of their own, are started and
stopped here, and everything is bounded in time. Run as root, the test takes
a network namespace of its own, with a loopback no other run on the machine
shares: two runs side by side (two CI runs on one machine) never meet on a
port.

    prometheus_test.py TOOL SIMBOARD

The servers come from PROMETHEUS_TOOLS (where scripts/setup.sh unpacks
Debian's packages without installing their services) or else from PATH.
Exit status 77 (skipped) when a server is not there, unless
SIMBOARD_REQUIRED is set (CI), where that is a failure.
"""
import csv
import ctypes
import fcntl
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

EXPORTER_PORT = 19100
PROMETHEUS_PORT = 19090
DEVICE = 'device="15000000.gpu"'
RUN_SAMPLES = 150  # 15 s at the default period
PERIOD_MS = 100


def fail(why):
    print(f"FAIL: {why}", flush=True)
    sys.exit(1)


def private_loopback():
    """A network namespace of this process's own, its loopback up; False
    where it cannot be had (no root), and the machine's loopback is used."""
    clone_newnet = 0x40000000
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    if ctypes.CDLL(None, use_errno=True).unshare(clone_newnet) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        name = b"lo".ljust(16, b"\0")
        flags = struct.unpack_from("H", fcntl.ioctl(s, siocgifflags, name + bytes(24)), 16)[0]
        fcntl.ioctl(s, siocsifflags, name + struct.pack("H", flags | iff_up) + bytes(22))
    return True


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = check()
            if value:
                return value
        except OSError:
            pass
        time.sleep(0.2)
    fail(f"{what}: not within {seconds} s")


def http_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as reply:
        return reply.read().decode()


def query(expr, at=None):
    params = {"query": expr}
    if at is not None:
        params["time"] = f"{at:.3f}"
    answer = json.loads(http_get(PROMETHEUS_PORT, "/api/v1/query?" + urllib.parse.urlencode(params)))
    if answer.get("status") != "success":
        fail(f"query {expr}: {answer}")
    return answer["data"]


def promtool_check(path):
    with open(path, "rb") as f:
        r = subprocess.run(["promtool", "check", "metrics"], stdin=f, capture_output=True, timeout=30)
    said = (r.stdout + r.stderr).decode().strip()
    if r.returncode != 0 or said:
        fail(f"promtool on {path} (status {r.returncode}): {said}")
    print(f"promtool check metrics: nothing to say about {os.path.basename(path)}")


def main():
    tool, simboard = sys.argv[1], sys.argv[2]
    if os.environ.get("PROMETHEUS_TOOLS"):
        os.environ["PATH"] = os.environ["PROMETHEUS_TOOLS"] + os.pathsep + os.environ["PATH"]
    needed = ["prometheus", "prometheus-node-exporter", "promtool"]
    missing = [p for p in needed if not shutil.which(p)]
    if missing:
        print(f"not there: {' '.join(missing)} (scripts/setup.sh unpacks them into build-tools/)")
        sys.exit(1 if os.environ.get("SIMBOARD_REQUIRED") else 77)
    if private_loopback():
        print("a network namespace of the test's own: its loopback is no other run's")
    for port in (EXPORTER_PORT, PROMETHEUS_PORT):
        if listening(port):
            fail(f"something already listens on 127.0.0.1:{port}")

    work = tempfile.mkdtemp(prefix="metrics-prometheus-")
    textfile = os.path.join(work, "textfile")
    os.mkdir(textfile)
    prom = os.path.join(textfile, "gpu.prom")
    servers = []
    try:
        # The other platform's device name, for promtool as well.
        acpi = os.path.join(work, "acpi.prom")
        run = subprocess.run([simboard, "--quiet", "--platform", "acpi", "--", tool, "-w", "-q", "-i", "10",
                              "-n", "3", "-m", acpi], capture_output=True, timeout=30)
        if run.returncode != 0 or 'device="QTRV5000:00"' not in open(acpi).read():
            fail(f"ACPI board run, status {run.returncode}: {run.stderr.decode()}")
        promtool_check(acpi)
        log = lambda name: open(os.path.join(work, name + ".log"), "wb")
        # timeout(1) bounds each server even should this script be killed.
        servers.append(subprocess.Popen(
            ["timeout", "150", "prometheus-node-exporter", "--collector.disable-defaults",
             "--collector.textfile", f"--collector.textfile.directory={textfile}",
             f"--web.listen-address=127.0.0.1:{EXPORTER_PORT}"],
            stdout=subprocess.DEVNULL, stderr=log("exporter")))
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: board\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{EXPORTER_PORT}']\n")
        servers.append(subprocess.Popen(
            ["timeout", "150", "prometheus", f"--config.file={config}",
             f"--storage.tsdb.path={os.path.join(work, 'data')}",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
            stdout=subprocess.DEVNULL, stderr=log("prometheus")))
        wait_until("the exporter answers", lambda: "node_textfile_scrape_error" in http_get(EXPORTER_PORT, "/metrics"), 20)
        wait_until("Prometheus is ready", lambda: "Ready" in http_get(PROMETHEUS_PORT, "/-/ready"), 30)
        wait_until("Prometheus scrapes the exporter",
                   lambda: any(r["value"][1] == "1" for r in query('up{job="board"}')["result"]), 20)

        # The exporter mode: watch-only and quiet, recording the trace to
        # compare with, on a board whose governor follows the load.
        trace = os.path.join(work, "trace.csv")
        run = subprocess.run(
            [simboard, "--quiet", "--load", "lively", "--governor", "simple_ondemand", "--", tool, "-w", "-q", "-i", str(PERIOD_MS),
             "-n", str(RUN_SAMPLES), "-m", prom, "-o", trace],
            capture_output=True, timeout=60)
        if run.returncode != 0:
            fail(f"monitor status {run.returncode}: {run.stderr.decode()}")
        promtool_check(prom)

        # Prometheus has the run's last file once it has the last count.
        samples = f"mali_gpu_monitor_samples_total{{{DEVICE}}}"
        wait_until("Prometheus has the last file",
                   lambda: any(r["value"][1] == str(RUN_SAMPLES) for r in query(samples)["result"]), 15)
        time.sleep(1.5)  # a few scrapes of it

        # The raw scrapes: where Prometheus's window over the run begins.
        def scrapes(name):
            result = query(f"{name}{{{DEVICE}}}[10m]")["result"]
            if len(result) != 1:
                fail(f"{name}: {result}")
            return [(float(t), float(v)) for t, v in result[0]["values"]]

        busy = scrapes("mali_gpu_busy_seconds_total")
        sampled = scrapes("mali_gpu_sampled_seconds_total")
        t0, s0 = sampled[0]
        t1, s1 = sampled[-1]
        if [t for t, _ in busy] != [t for t, _ in sampled]:
            fail("the two counters were scraped apart")
        span_ms = int(round((t1 - t0) * 1000)) + 1
        window = f"[{span_ms}ms]"
        ratio = query(f"rate(mali_gpu_busy_seconds_total{window}) / rate(mali_gpu_sampled_seconds_total{window})",
                      at=t1)["result"]
        per_second = query(f"rate(mali_gpu_busy_seconds_total{window})", at=t1)["result"]
        if len(ratio) != 1 or len(per_second) != 1:
            fail(f"queries: {ratio} {per_second}")
        util = float(ratio[0]["value"][1]) * 100
        busy_rate = float(per_second[0]["value"][1]) * 100

        # The trace's samples inside that window: each covers the time since
        # the one before, so it counts when its end lies in (s0, s1].
        with open(trace) as f:
            rows = list(csv.DictReader(f))
        if len(rows) != RUN_SAMPLES:
            fail(f"{len(rows)} records")
        first = int(rows[0]["mono_ns"])
        # Busy seconds are each sample's interval times its share, so the
        # trace's figure to hold them to weighs each record by its interval:
        # on a busy machine a late tick's interval is longer than a period.
        inside = [(float(r["util_pct"]), int(r["mono_ns"]) - int(before["mono_ns"]))
                  for before, r in zip(rows, rows[1:])
                  if s0 + 1e-6 < (int(r["mono_ns"]) - first) / 1e9 <= s1 + 1e-6]
        mean = sum(u * dt for u, dt in inside) / sum(dt for _, dt in inside)
        whole = sum(float(r["util_pct"]) for r in rows[1:]) / (len(rows) - 1)
        run_s = (int(rows[-1]["mono_ns"]) - first) / 1e9
        print(f"run: {RUN_SAMPLES} samples over {run_s:.2f} s; Prometheus kept {len(sampled)} scrapes, "
              f"sampled seconds {s0:.3f} to {s1:.3f}")
        print(f"rate(busy)/rate(sampled) over the run: {util:.3f} %; mean Instant Util of the "
              f"{len(inside)} records in that window, each by its interval: {mean:.3f} % (whole trace: {whole:.3f} %)")
        print(f"rate(busy) per wall-clock second: {busy_rate:.3f} %")
        if abs(s1 - run_s) > 1e-5:
            fail(f"the last file Prometheus has covers {s1} s, the run {run_s} s")
        if s1 - s0 < 0.9 * run_s:
            fail(f"Prometheus saw only {s1 - s0:.2f} s of a {run_s:.2f} s run")
        if abs(util - mean) > 0.01 * mean:
            fail(f"utilisation {util:.3f} % against the trace's {mean:.3f} %: more than 1 % apart")
        # Per wall-clock second the scrapes' timing shows: at most a second
        # at either end of the run.
        if abs(busy_rate - mean) > mean * 2.0 / (s1 - s0) + 0.01 * mean:
            fail(f"rate(busy) {busy_rate:.3f} % against the trace's {mean:.3f} %")

        # The second query of docs/many-boards.md: the share of time at each frequency.
        shares = query(f"rate(mali_gpu_frequency_seconds_total{window}) "
                       f"/ ignoring(hz) group_left rate(mali_gpu_sampled_seconds_total{window})", at=t1)["result"]
        total = sum(float(r["value"][1]) for r in shares)
        print("share of time at each frequency: " +
              ", ".join(f'{r["metric"]["hz"]} Hz {float(r["value"][1]):.3f}' for r in shares))
        if not shares or abs(total - 1) > 0.01:
            fail(f"frequency shares sum to {total}")
        # The trace's own: each sample's interval at the frequency it read.
        # Where the frequency moved within an interval the trace cannot say
        # when: that interval may belong to either frequency, and a busy
        # machine makes such intervals longer.
        at = {}
        unsure = {}
        for before, r in zip(rows, rows[1:]):
            end = (int(r["mono_ns"]) - first) / 1e9
            if s0 + 1e-6 < end <= s1 + 1e-6:
                hz = r["cur_freq_hz"]
                interval = (int(r["mono_ns"]) - int(before["mono_ns"])) / 1e9
                at[hz] = at.get(hz, 0) + interval
                if before["cur_freq_hz"] != hz:
                    for moved in (hz, before["cur_freq_hz"]):
                        unsure[moved] = unsure.get(moved, 0) + interval
        for r in shares:
            hz = r["metric"]["hz"]
            expected = at.get(hz, 0) / (s1 - s0)
            if abs(float(r["value"][1]) - expected) > 0.01 + unsure.get(hz, 0) / (s1 - s0):
                fail(f'{r["metric"]["hz"]} Hz: share {r["value"][1]}, the trace says {expected:.3f}')
        if len(at) < 2:
            fail(f"the governor never moved the frequency: {at}")
        print("PASS")
    finally:
        for server in servers:
            server.terminate()
        for server in servers:
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        for port in (EXPORTER_PORT, PROMETHEUS_PORT):
            if listening(port):
                print(f"FAIL: 127.0.0.1:{port} still listens after the test", flush=True)
                sys.exit(1)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
