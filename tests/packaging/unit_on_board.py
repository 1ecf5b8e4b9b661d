#!/usr/bin/env python3
"""An exporter unit's command line, as systemd would run it, on the simulated
board:

    unit_on_board.py SIMBOARD UNIT [INSTANCE] -- BOARD OPTION...

The unit is read as installed (its ExecStart= and ExecStopPost=, its
Environment= and EnvironmentFile=, the instance for %i and %I), and every
setting of its [Service] section is applied as systemd applies it: the
hardening by the same namespaces, mounts and capability sets, in a private
mount namespace inside the board's own, so nothing of this machine's /sys,
/run or file systems is touched. A setting this script does not know fails
the test: a unit never gains a setting that no run has tried.

A unit that restarts must give up within its start limit. The monitor must
write its file (in a tmpfs standing for the node exporter's textfile
directory) and rewrite it, stop on SIGTERM with status 0 leaving no tracefs
instance of its own behind, and ExecStopPost= must then remove the file.
Needs root; exit status 77 when the board cannot be mounted here, unless
SIMBOARD_REQUIRED is set.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile

# How each setting is applied; the values are the ones this check knows.
KNOWN = {
    "Type": {"simple"},
    "Environment": None,
    "EnvironmentFile": None,
    "ExecStart": None,
    "ExecStopPost": None,
    # Restarts are the service manager's and need no board.
    "Restart": None,
    "RestartSec": None,
    "RestartPreventExitStatus": None,
    "UMask": None,
    "CapabilityBoundingSet": None,
    "NoNewPrivileges": {"yes"},
    "ProtectSystem": {"strict"},
    "ReadWritePaths": None,
    "ProtectKernelTunables": {"yes"},
    "ProtectKernelModules": {"yes"},
    "ProtectKernelLogs": {"yes"},
    "ProtectControlGroups": {"yes"},
    "ProtectHome": {"yes"},
    "ProtectHostname": {"yes"},
    "PrivateTmp": {"yes"},
    "PrivateDevices": {"yes"},
    "PrivateNetwork": {"yes"},
    "PrivateIPC": {"yes"},
}


def fail(why):
    print(f"FAIL: {why}", flush=True)
    sys.exit(1)


def read_unit(path):
    sections, section = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = sections.setdefault(line.strip("[]"), [])
            continue
        key, _, value = line.partition("=")
        section.append((key.strip(), value.strip()))
    return sections


def unescape(name):
    """%I: systemd-escape undone, '-' standing for '/'."""
    name = name.replace("-", "/")
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), name)


def expand_specifiers(text, instance):
    def one(m):
        c = m.group(1)
        if c == "%":
            return "%"
        if c in "iI":
            if instance is None:
                fail(f"%{c} in a unit that is no template's instance")
            return instance if c == "i" else unescape(instance)
        fail(f"specifier %{c} has no expansion here")
    return re.sub(r"%(.)", one, text)


def read_environment(service, instance):
    env = {}
    for key, value in service:
        if key == "Environment":
            for word in shlex.split(expand_specifiers(value, instance)):
                name, _, val = word.partition("=")
                env[name] = val
        elif key == "EnvironmentFile":
            optional = value.startswith("-")
            path = value.lstrip("-")
            if not os.path.exists(path):
                if optional:
                    continue
                fail(f"no environment file {path}")
            for line in open(path, encoding="utf-8"):
                line = line.strip()
                if not line or line[0] in "#;":
                    continue
                name, _, val = line.partition("=")
                words = shlex.split(val)
                env[name.strip()] = words[0] if words else ""
    return env


def expand_command(value, env, instance):
    """systemd's rules: ${VAR} is one word, $VAR is split at white space
    (no word at all when empty)."""
    words = []
    for word in shlex.split(expand_specifiers(value, instance)):
        m = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if m:
            words += env.get(m.group(1), "").split()
            continue
        words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda v: env.get(v.group(1), ""), word))
    return words


def main():
    args = sys.argv[1:]
    if "--" not in args or len(args[:args.index("--")]) not in (2, 3):
        print(__doc__)
        sys.exit(2)
    board_args = args[args.index("--") + 1:]
    simboard, unit, *rest = args[:args.index("--")]
    instance = rest[0] if rest else None
    service = read_unit(unit).get("Service")
    if not service:
        fail(f"{unit} has no [Service] section")
    settings = {}
    for key, value in service:
        if key not in KNOWN:
            fail(f"{unit}: no run here tries {key}=; add its check to {sys.argv[0]}")
        if KNOWN[key] is not None and value not in KNOWN[key]:
            fail(f"{unit}: no run here tries {key}={value}")
        settings.setdefault(key, []).append(value)
    # A lasting error must stop the restarts: the start after the burst's
    # last has to fall inside the window, or the window never fills.
    unit_section = dict(read_unit(unit).get("Unit", []))
    if settings.get("Restart", ["no"])[-1] != "no":
        try:
            burst = int(unit_section["StartLimitBurst"])
            window = float(unit_section["StartLimitIntervalSec"])
            pause = float(settings["RestartSec"][-1])
        except (KeyError, ValueError) as e:
            fail(f"Restart= without a start limit in plain seconds: {e}")
        if not burst * pause < window:
            fail(f"{burst} restarts {pause} s apart never fill a {window} s window: it restarts for ever")
    env = read_environment(service, instance)
    start = expand_command(settings["ExecStart"][0], env, instance)
    stop_post = [expand_command(v, env, instance) for v in settings.get("ExecStopPost", [])]
    metrics = next((w.split("=", 1)[1] for w in start if w.startswith("--metrics=")), None)
    if metrics is None:
        fail(f"ExecStart= names no --metrics= file: {start}")
    print("ExecStart:", shlex.join(start), flush=True)

    def on(key):
        return key in settings

    # What runs the command: a clean environment, systemd's PATH, the unit's
    # variables, the capability sets and no new privileges.
    caps = settings.get("CapabilityBoundingSet", [None])[-1]
    runner = ["env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"]
    runner += [f"{k}={v}" for k, v in env.items()]
    runner += ["setpriv"]
    if on("NoNewPrivileges"):
        runner += ["--no-new-privs"]
    if caps is not None:
        keep = "".join(f",+{c.lower()}" for c in caps.split())
        runner += ["--bounding-set", "-all" + keep, "--inh-caps", "-all", "--ambient-caps", "-all"]
    runner += ["--"]

    # The mounts, in systemd's order: a parent's before its children's, so
    # that a path named writable stays so under a read-only parent.
    ro, inaccessible, rw = [], [], []
    if on("ProtectSystem"):
        ro.append("/")
    if on("ProtectKernelTunables"):
        ro += ["/sys", "/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/fs", "/proc/acpi", "/proc/bus",
               "/proc/latency_stats", "/proc/timer_stats", "/proc/scsi", "/proc/asound", "/proc/mtrr"]
        inaccessible += ["/proc/kallsyms", "/proc/kcore"]
    if on("ProtectControlGroups"):
        ro.append("/sys/fs/cgroup")
    if on("ProtectKernelLogs"):
        inaccessible += ["/proc/kmsg", "/dev/kmsg"]
    if on("ProtectKernelModules"):
        inaccessible += ["/usr/lib/modules", "/lib/modules"]
    if on("ProtectHome"):
        inaccessible += ["/home", "/root", "/run/user"]
    for value in settings.get("ReadWritePaths", []):
        rw += value.split()
    entries = [(p, "ro") for p in ro] + [(p, "rw") for p in rw] + [(p, "x") for p in inaccessible]
    entries.sort(key=lambda e: (e[0].rstrip("/").count("/") if e[0] != "/" else 0, e[0]))

    sh = ["set -eu", "fail() { echo \"FAIL: $*\"; exit 1; }"]
    # The node exporter's textfile directory, as its package makes it.
    textdir = os.path.dirname(metrics)
    sh += [f"if [ -d /var/lib/prometheus ]; then mount -t tmpfs nodeexp /var/lib/prometheus; "
           f"else mount -t tmpfs nodeexp /var/lib; fi",
           f"mkdir -p {shlex.quote(textdir)}"]
    sh += ["mkdir -p /run/.sandbox && mount -t tmpfs sandbox /run/.sandbox",
           "touch /run/.sandbox/file && chmod 000 /run/.sandbox/file",
           "mkdir /run/.sandbox/dir && chmod 000 /run/.sandbox/dir"]
    if on("PrivateDevices"):
        sh += ["mkdir /run/.sandbox/dev && mount -t tmpfs -o mode=755 dev /run/.sandbox/dev",
               "for n in null zero full random urandom tty; do touch /run/.sandbox/dev/$n; "
               "mount --bind /dev/$n /run/.sandbox/dev/$n; done",
               "mkdir /run/.sandbox/dev/shm /run/.sandbox/dev/pts",
               "mount -t tmpfs -o mode=1777 shm /run/.sandbox/dev/shm",
               "mount --move /run/.sandbox/dev /dev"]
    if on("PrivateTmp"):
        sh += ["mount -t tmpfs -o mode=1777 tmp /tmp", "mount -t tmpfs -o mode=1777 vartmp /var/tmp"]
    for path, mode in entries:
        optional = path.startswith("-")
        path = path.lstrip("-")
        q = shlex.quote(path)
        if mode == "ro":
            # Every mount at or below the path, /proc, /sys and /dev apart
            # under ProtectSystem=, which leaves the kernel's file systems to
            # the settings that name them.
            skip = "/proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/tmp|/var/tmp" if path == "/" else "/nonesuch"
            sh += [f"[ -e {q} ] && awk '{{print $5}}' /proc/self/mountinfo | sort -u | while read -r mp; do "
                   f"case $mp in {q}|{q.rstrip('/')}/*) ;; *) continue ;; esac; "
                   f"case $mp in {skip}) continue ;; esac; [ -e \"$mp\" ] || continue; "
                   f"mount -o remount,bind,ro \"$mp\" 2>/dev/null || "
                   f"{{ mount --bind \"$mp\" \"$mp\" && mount -o remount,bind,ro \"$mp\"; }}; done || true"]
        elif mode == "rw":
            if optional:
                sh.append(f"if [ -e {q} ]; then")
            else:
                sh.append(f"[ -e {q} ] || fail 'ReadWritePaths={path}: no such path'; if true; then")
            sh += [f"mount --bind {q} {q} && mount -o remount,bind,rw {q}", "fi"]
        else:
            sh += [f"if [ -d {q} ]; then mount --bind /run/.sandbox/dir {q}; "
                   f"elif [ -e {q} ]; then mount --bind /run/.sandbox/file {q}; fi"]
    if "UMask" in settings:
        sh.append(f"umask {settings['UMask'][-1]}")
    # What the sandbox leaves a watcher: a tracefs instance of its own made
    # and removed (the devfreq core's load is traced there), and no devfreq
    # setting written.
    probe = shlex.join(runner + ["sh", "-c", 'for t in /sys/kernel/tracing /sys/kernel/debug/tracing; do '
                                 '[ -d $t/instances ] || continue; '
                                 'mkdir $t/instances/gpu_utilization_clock_tracing.0 && '
                                 'rmdir $t/instances/gpu_utilization_clock_tracing.0 || exit 1; done'])
    sh += [f"{probe} || fail 'no tracefs instance can be made under the sandbox'"]
    write = shlex.join(runner + ["sh", "-c", "for g in /sys/class/devfreq/*/governor; do "
                                 "echo performance > $g && exit 1; done; exit 0"])
    sh += [f"{write} 2>/dev/null || fail 'a devfreq setting can be written under the sandbox'"]
    sh += [f"metrics={shlex.quote(metrics)}",
           f"{shlex.join(runner + start)} &",
           "pid=$!",
           "i=0; while [ ! -s \"$metrics\" ]; do "
           "kill -0 $pid 2>/dev/null || { wait $pid || rc=$?; fail \"the monitor ended with status ${rc:-0} before its first file\"; }; "
           "i=$((i + 1)); [ $i -lt 150 ] || fail 'no metrics file within 15 s'; sleep 0.1; done",
           # A second file: the monitor goes on writing under the sandbox.
           "first=$(stat -c %Y.%y \"$metrics\"); sleep 2.5",
           "[ \"$(stat -c %Y.%y \"$metrics\")\" != \"$first\" ] || fail 'the metrics file was not rewritten'",
           "echo '--- metrics file'; cat \"$metrics\"; echo '---'",
           "echo \"mode $(stat -c %a \"$metrics\")\"",
           "kill -TERM $pid; rc=0; wait $pid || rc=$?",
           "[ $rc -eq 0 ] || fail \"the monitor ended with status $rc on SIGTERM\"",
           # The guardian, if any, goes with the monitor; its instance too.
           "i=0; while ls -d /sys/kernel/tracing/instances/gpu_utilization_clock_tracing.* "
           "/sys/kernel/debug/tracing/instances/gpu_utilization_clock_tracing.* >/dev/null 2>&1; do "
           "i=$((i + 1)); [ $i -lt 100 ] || fail 'a tracefs instance of the monitor was left behind'; sleep 0.1; done",
           "[ -e \"$metrics\" ] || fail 'the metrics file went with the monitor, before ExecStopPost='"]
    for command in stop_post:
        sh.append(f"{shlex.join(runner + command)} || fail 'ExecStopPost= failed'")
    if stop_post:
        sh.append("[ ! -e \"$metrics\" ] || fail 'the metrics file is still there after ExecStopPost='")
    sh.append("echo 'unit ran: file written, monitor stopped with status 0, file removed'")

    with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as f:
        f.write("\n".join(sh) + "\n")
        script = f.name
    os.chmod(script, 0o644)
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if on("PrivateNetwork"):
        unshare.append("--net")
    if on("PrivateIPC"):
        unshare.append("--ipc")
    if on("ProtectHostname"):
        unshare.append("--uts")
    try:
        r = subprocess.run([simboard, *board_args, "--", *unshare, "sh", script], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=120)
    finally:
        os.unlink(script)
    print(r.stdout, end="")
    if r.returncode == 77:
        sys.exit(77)
    if r.returncode != 0 or "unit ran:" not in r.stdout:
        fail(f"the unit's run on the board ended with status {r.returncode}")
    label = f'device="{unescape(instance)}"' if instance else ""
    if not re.search(r"^mali_gpu_monitor_samples_total\{.*" + re.escape(label), r.stdout, re.M):
        fail(f"the file held no samples{' of ' + instance if instance else ''}")


if __name__ == "__main__":
    main()
