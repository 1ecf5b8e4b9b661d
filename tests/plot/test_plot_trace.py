#!/usr/bin/python3
"""plot-trace's reader, its reduction and its picture, in process.

    tests/plot/test_plot_trace.py PLOT_TRACE [unittest options]

Property-based (Debian's python3-hypothesis): any file is either drawn or
refused with one line, never a traceback; the reduction keeps every
column's lowest and highest sample. Then the hostile files one by one, the
frequency drawn, and what the picture promises (legends clear of the data,
the utilisation axis 0 to 100 %, one sample as a point, the right axis' ticks
on the grid). Exits 77 when matplotlib or hypothesis is missing.
"""
import atexit
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import random
import shutil
import sys
import tempfile
import unittest

try:
    import matplotlib
    from hypothesis import HealthCheck, given, settings, strategies as st
    from hypothesis.configuration import set_hypothesis_home_dir
except ImportError as e:
    print(f"{e.name} is not installed")
    sys.exit(77)

matplotlib.use("Agg")
# Hypothesis keeps its caches under the current directory unless told:
# somewhere of the run's own, gone at the end.
_home = tempfile.mkdtemp(prefix="plot-trace-hypothesis-")
atexit.register(shutil.rmtree, _home, True)
set_hypothesis_home_dir(_home)
import matplotlib.pyplot as plt  # noqa: E402

PLOT_TRACE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") \
    else os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "plot-trace")
_loader = importlib.machinery.SourceFileLoader("plot_trace", PLOT_TRACE)
pt = importlib.util.module_from_spec(importlib.util.spec_from_loader("plot_trace", _loader))
_loader.exec_module(pt)

# More examples in a soak: PLOT_TRACE_EXAMPLES=5000.
EXAMPLES = int(os.environ.get("PLOT_TRACE_EXAMPLES", "400"))
QUICK = settings(max_examples=EXAMPLES, deadline=None, database=None,
                 suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
# Each example draws a picture: fewer of them.
DRAWN = settings(QUICK, max_examples=max(EXAMPLES // 10, 20))

HEADER = ",".join(pt.COLUMNS)


def record(utc="2026-12-16T18:04:05.100Z", mono_ns=1000000000, busy_time=375, idle_time=625,
           util_pct="37.50", norm_util_pct="15.00", freq_mhz=400, cur_freq_hz=400000000, cores=4,
           max_cores=10, core_mask="0xf"):
    """A record's eleven values as the tool writes them, as text; None for a
    figure the GPU has no node for."""
    return [None if v is None else str(v) for v in (utc, mono_ns, busy_time, idle_time, util_pct, norm_util_pct,
                                                    freq_mhz, cur_freq_hz, cores, max_cores, core_mask)]


# The figures a GPU without the vendor's utilisation node (before the
# kernel's first figure) or without a core mask leaves out.
NO_UTILISATION = dict(busy_time=None, idle_time=None, util_pct=None, norm_util_pct=None)
NO_CORES = dict(cores=None, max_cores=None, core_mask=None)


def as_csv(records):
    return "\n".join([HEADER] + [",".join("" if v is None else v for v in r) for r in records]) + "\n"


def as_json(records):
    """JSON Lines as the tool writes them: the values' text put in as is, so
    that a test can put any text where a value goes."""
    lines = []
    for r in records:
        fields = []
        for name, value in zip(pt.COLUMNS, r):
            quoted = name in ("utc", "core_mask")
            fields.append(f'"{name}":' + ("null" if value is None else f'"{value}"' if quoted else value))
        lines.append("{" + ",".join(fields) + "}")
    return "\n".join(lines) + "\n"


def three(**change_second):
    """Three records 100 ms apart, the second with the values given."""
    return [record(mono_ns=1000000000),
            record(**{"mono_ns": 1100000000, "utc": "2026-12-16T18:04:05.200Z", **change_second}),
            record(mono_ns=1200000000, utc="2026-12-16T18:04:05.300Z")]


def read(data):
    return pt.summarise(io.BytesIO(data if isinstance(data, bytes) else data.encode()))


class Run:
    """main() in process on a file in a fresh directory: its status, what it
    printed, and whether a picture came out."""

    def __init__(self, data, name="t.csv", args=None):
        self.dir = tempfile.mkdtemp()
        self.trace = os.path.join(self.dir, name)
        with open(self.trace, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            self.status = pt.main([self.trace] + (args or []), prog="plot-trace")
        self.out, self.err = out.getvalue(), err.getvalue()
        self.files = sorted(os.listdir(self.dir))

    def close(self):
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        os.rmdir(self.dir)


def one_line(text):
    return text.endswith("\n") and "\n" not in text[:-1] and "\r" not in text


# -- Strategies: valid traces, then the ways a file can go wrong.

@st.composite
def valid_records(draw, min_size=1, max_size=30):
    count = draw(st.integers(min_size, max_size))
    mono = draw(st.integers(0, 2**63))
    out = []
    for _ in range(count):
        when = draw(st.datetimes())
        mask = draw(st.integers(0, 2**32 - 1))
        absent = {**(NO_UTILISATION if draw(st.booleans()) else {}), **(NO_CORES if draw(st.booleans()) else {})}
        out.append(record(**{**dict(
            utc=f"{when.year:04d}-{when:%m-%dT%H:%M:%S}.{when.microsecond // 1000:03d}Z",
            mono_ns=mono,
            busy_time=draw(st.integers(0, 2**32 - 1)), idle_time=draw(st.integers(0, 2**32 - 1)),
            util_pct=f"{draw(st.integers(0, 10000)) / 100:.2f}",
            norm_util_pct=f"{draw(st.floats(0, 1e7)):.2f}",
            freq_mhz=draw(st.integers(0, 2**31 - 1)), cur_freq_hz=draw(st.integers(0, 2**32 - 1)),
            cores=bin(mask).count("1"), max_cores=draw(st.integers(0, 32)), core_mask=hex(mask)), **absent}))
        mono += draw(st.integers(1, 10**12))
        if mono > 2**64 - 1:
            break
    return out


HOSTILE = ["", " ", "NaN", "Infinity", "-Infinity", "-1", "-0", "01", "1_2_3", "1e400", "1e3", "1.5",
           "1" * 5000, "1" * 401, '"12"', "true", "null", "[]", "{}", "[" * 100000, "[" * 900,
           "$\\frac{$", "\u00e9", "\x00", "\x1b[31m", "0X1F", "0x", "0x123456789", "2026-02-29T00:00:00Z",
           "2026-12-16 18:04:05Z", "2026-12-16T18:04:05+01:00", "2026-12-16T24:00:00Z", "yesterday",
           "1" * 25, "18446744073709551616", "4294967296", "100.01", "33", '"a":1', ',', '\\"']


@st.composite
def damaged_files(draw):
    """A valid trace, in either format, then damaged: a value replaced by
    hostile text, lines swapped, repeated or cut, bytes put in or taken out."""
    records = draw(valid_records(1, 6))
    if draw(st.booleans()):
        r = draw(st.integers(0, len(records) - 1))
        f = draw(st.integers(0, len(pt.COLUMNS) - 1))
        records[r][f] = draw(st.sampled_from(HOSTILE) | st.text(max_size=12))
    text = (as_json if draw(st.booleans()) else as_csv)(records)
    lines = text.split("\n")
    move = draw(st.sampled_from(["none", "swap", "repeat", "drop", "bytes", "cut"]))
    if move == "swap" and len(lines) > 2:
        i, j = draw(st.integers(0, len(lines) - 1)), draw(st.integers(0, len(lines) - 1))
        lines[i], lines[j] = lines[j], lines[i]
    elif move == "repeat":
        i = draw(st.integers(0, len(lines) - 1))
        lines.insert(i, lines[i])
    elif move == "drop":
        del lines[draw(st.integers(0, len(lines) - 1))]
    data = "\n".join(lines).encode("utf-8", "surrogatepass")
    if move == "bytes":
        at = draw(st.integers(0, len(data)))
        data = data[:at] + draw(st.binary(max_size=8)) + data[at + draw(st.integers(0, 4)):]
    elif move == "cut":
        data = data[:draw(st.integers(0, len(data)))]
    return data


ANY_FILE = damaged_files() | st.binary(max_size=300) | valid_records().map(lambda r: as_csv(r).encode())


class Properties(unittest.TestCase):
    @QUICK
    @given(ANY_FILE)
    def test_any_file_is_read_or_refused_with_one_line(self, data):
        try:
            summary = read(data)
        except pt.NotATrace as e:
            message = str(e)
            self.assertTrue(message and message.isprintable() and message.isascii(), repr(message))
        else:
            self.assertGreater(summary.count, 0)

    @DRAWN
    @given(ANY_FILE)
    def test_any_file_is_drawn_or_refused_with_one_line(self, data):
        run = Run(data)
        try:
            with open(run.trace, "rb") as f:
                self.assertEqual(f.read(), data, "the trace was changed")
            if run.status == 0:
                self.assertEqual(run.err, "")
                self.assertTrue(one_line(run.out), run.out)
                self.assertEqual(run.files, ["t.csv", "t.png"])
            else:
                self.assertEqual(run.status, 1)
                self.assertEqual(run.out, "")
                self.assertTrue(one_line(run.err), run.err)
                self.assertTrue(run.err.startswith(f"plot-trace: {run.trace}: "), run.err)
                self.assertEqual(run.files, ["t.csv"], "refused, yet a picture came out")
        finally:
            run.close()

    @QUICK
    @given(valid_records(), st.booleans())
    def test_every_valid_trace_is_read_whole(self, records, json_lines):
        summary = read((as_json if json_lines else as_csv)(records))
        self.assertEqual(summary.count, len(records))
        self.assertEqual(summary.first_utc, records[0][0])
        self.assertEqual(summary.top_mhz, max(int(r[7]) for r in records) / 1e6)

    @QUICK
    @given(valid_records(1, 1))
    def test_the_quick_path_reads_as_the_careful_one(self, records):
        # The whole-record pattern takes most lines; the field-by-field
        # check must agree with it on every one it takes.
        for text, fast, slow in ((as_csv(records).split("\n")[1], pt.FAST_CSV, pt.check_csv_line),
                                 (as_json(records).strip(), pt.FAST_JSON, pt.check_json_line)):
            m = fast.fullmatch(text.encode())
            self.assertIsNotNone(m, text)
            quick = [v.decode() if isinstance(v, bytes) else v for v in pt.fast_values(m)]
            self.assertEqual(quick, slow(text))

    @QUICK
    @given(st.lists(st.tuples(st.integers(1, 10**9), st.integers(-50, 50)), min_size=1, max_size=3000),
           st.integers(4, 64))
    def test_each_column_keeps_its_lowest_and_highest_sample(self, steps, count):
        columns = pt.Columns(1, count)
        t, samples = 0, []
        for step, value in steps:
            t += step
            samples.append((t, value))
            columns.add(t, (value,))
        ts, vs = columns.points(0)
        start = samples[0][0]
        width = 1 << columns.shift
        self.assertLessEqual(len(ts), 4 * count)
        self.assertEqual(ts, sorted(set(ts)))
        # Every point kept is a sample, and every column's extremes are kept.
        kept = dict(zip(ts, vs))
        self.assertTrue(all(kept[t - start] == v for t, v in samples if t - start in kept))
        by_column = {}
        for t, v in samples:
            by_column.setdefault((t - start) // width, []).append((t - start, v))
        for column in by_column.values():
            inside = [kept[t] for t, _ in column if t in kept]
            self.assertIn(min(v for _, v in column), inside)
            self.assertIn(max(v for _, v in column), inside)
            # Its first and last, so that the line joins its neighbours as
            # the whole series would.
            self.assertIn(column[0][0], kept)
            self.assertIn(column[-1][0], kept)


class AbsentFigures(unittest.TestCase):
    """A GPU without the vendor's utilisation node or a core mask: its
    records leave those figures out, empty in CSV and null in JSON."""

    def test_read_in_both_formats_as_none(self):
        records = [record(**NO_UTILISATION), record(mono_ns=1100000000, **NO_CORES),
                   record(mono_ns=1200000000, **NO_UTILISATION, **NO_CORES)]
        for fmt in (as_csv, as_json):
            with self.subTest(fmt.__name__):
                values = list(pt.read_records(io.BytesIO(fmt(records).encode())))
                self.assertEqual([v[2:6] for v in values],
                                 [[None] * 4, [375, 625, 37.5, 15.0], [None] * 4])
                self.assertEqual([v[8:] for v in values], [[4, 10, b"0xf"], [None] * 3, [None] * 3])

    def test_only_those_figures_may_be_left_out(self):
        for name in ("utc", "mono_ns", "freq_mhz", "cur_freq_hz"):
            with self.subTest(name):
                with self.assertRaises(pt.NotATrace):
                    list(pt.read_records(io.BytesIO(as_csv(three(**{name: ""})).encode())))

    def test_a_column_keeps_the_figures_around_gaps(self):
        nan = float("nan")
        columns = pt.Columns(1, 4)
        for t, v in ((0, nan), (1, 5), (2, 3), (3, nan), (4, 7), (5, nan)):
            columns.add(t, (v,))
        ts, vs = columns.points(0)
        figures = {t: v for t, v in zip(ts, vs) if v == v}
        self.assertEqual(figures.get(2), 3)
        self.assertEqual(figures.get(4), 7)

    def test_drawn_as_gaps(self):
        records = [record(mono_ns=10**9 + i * 10**8, **(NO_UTILISATION if i == 0 else {}), **NO_CORES)
                   for i in range(4)]
        run = Run(as_csv(records))
        try:
            self.assertEqual(run.status, 0, run.err)
            self.assertEqual(run.files, ["t.csv", "t.png"])
        finally:
            run.close()
        summary = read(as_json(records))
        self.assertEqual(summary.top_cores, 0)
        ts, vs = summary.series("util_pct")
        self.assertNotEqual(vs[0], vs[0])
        self.assertEqual(vs[1:], [37.5] * 3)
        self.assertTrue(all(v != v for v in summary.series("cores")[1]))


class Refusals(unittest.TestCase):
    """Each file that is no trace, refused with the line and the field."""

    CASES = [
        # name, file, what the one line says after "line N: "
        ("digits of a JSON integer", as_json([record(mono_ns="1" * 5000)]), "line 1: longer than any record"),
        ("digits that fit in a line", as_json([record(mono_ns="1" * 401)]),
         "line 1: mono_ns: a number of 401 characters"),
        ("nesting", '{"a":' + "[" * 100000 + "\n", "line 1: longer than any record"),
        ("nesting within a line", '{"a":' + "[" * 900 + "\n", "line 1: not JSON"),
        ("max_cores of 10^400", as_csv(three(max_cores="1" + "0" * 400)), "line 3: max_cores: a number of 401"),
        ("mono_ns of 1e400", as_json(three(mono_ns="1e400")), "line 2: mono_ns: 1e400 is not an integer"),
        ("a formula in utc", as_csv(three(utc="$\\frac{$")), 'line 3: utc: "$\\frac{$" is not an RFC 3339 time'),
        ("mono_ns running backwards", as_csv(three(mono_ns=900000000)), "line 3: mono_ns: 900000000 is not after"),
        ("mono_ns standing still", as_json(three(mono_ns=1000000000)), "line 2: mono_ns: 1000000000 is not after"),
        ("NaN", as_json(three(util_pct="NaN")), "line 2: util_pct: NaN is not a finite number"),
        ("Infinity", as_json(three(norm_util_pct="Infinity")), "line 2: norm_util_pct: Infinity is not a finite"),
        ("a number as a string", as_json(three(cores='"4"')), 'line 2: cores: "4" is not an integer'),
        ("1_2_3 in CSV", as_csv(three(busy_time="1_2_3")), 'line 3: busy_time: "1_2_3" is not an integer'),
        ("1_2_3 in JSON", as_json(three(busy_time="1_2_3")), "line 2: not JSON"),
        ("a utc of words", as_csv(three(utc="yesterday")), 'line 3: utc: "yesterday" is not an RFC 3339'),
        ("a utc off the calendar", as_csv(three(utc="2026-02-29T18:04:05.200Z")),
         "line 3: utc: \"2026-02-29T18:04:05.200Z\" is not a day of the calendar"),
        ("a utc in another zone", as_json(three(utc="2026-12-16T19:04:05.200+01:00")), "line 2: utc: "),
        ("a duplicate key", as_json([record()]).replace('"cores":4', '"cores":4,"cores":5'),
         'line 1: "cores" given twice'),
        ("an unknown key", as_json([record()]).replace('"cores":4', '"cores":4,"gpu":1'),
         'line 1: "gpu" is not a field of a record'),
        ("a missing key", as_json([record()]).replace(',"cores":4', ''), "line 1: no cores"),
        ("a utilisation above 100 %", as_csv(three(util_pct="100.01")), "line 3: util_pct: 100.01 is above 100"),
        ("a negative figure", as_csv(three(idle_time="-1")), 'line 3: idle_time: "-1" is below 0'),
        ("a 33-bit mask", as_csv(three(core_mask="0x1ffffffff")), "line 3: core_mask: "),
        ("cores beyond a 32-bit mask", as_json(three(cores=33)), "line 2: cores: 33 is above 32"),
        ("a frequency beyond 32 bits", as_csv(three(cur_freq_hz=2**32)), "line 3: cur_freq_hz: 4294967296 is above"),
        ("a boolean", as_json(three(busy_time="true")), "line 2: busy_time: true is not an integer"),
        ("an empty line", as_csv(three()).replace("\n2026-12-16T18:04:05.200Z", "\n\n2026-12-16T18:04:05.200Z"),
         "line 3: an empty line"),
        ("a byte not ASCII", as_csv(three(core_mask="0x3\xff")).encode("latin-1"),
         "line 3: byte 0xff at column"),
        ("a control character", as_csv(three(core_mask="0x3\x1b[2J")), 'line 3: core_mask: "0x3\\x1b[2J"'),
        ("a quoted CSV field", as_csv(three(core_mask='"0xf"')), 'line 3: core_mask: "\\"0xf\\""'),
        ("the header alone", HEADER + "\n", "no records"),
        ("an empty file", "", "an empty file"),
        ("another header", "utc,mono_ns\n1,2\n", "line 1: neither the CSV header nor a JSON record"),
    ]

    def test_each_is_refused_with_one_line_naming_the_line_and_field(self):
        for name, data, says in self.CASES:
            with self.subTest(name):
                run = Run(data)
                try:
                    self.assertEqual(run.status, 1, run.out + run.err)
                    self.assertTrue(one_line(run.err), run.err)
                    prefix = f"plot-trace: {run.trace}: not a trace of gpu_utilization_clock_tracing: "
                    self.assertTrue(run.err.startswith(prefix + says), run.err)
                    self.assertEqual(run.files, ["t.csv"])
                finally:
                    run.close()


class Pictures(unittest.TestCase):
    """Where the picture goes, and what it shows."""

    def test_where_the_picture_goes(self):
        cases = [  # name, the trace's name, -o ({dir}: the run's directory), status, files after, what it says
            ("beside the trace", "run.csv", None, 0, ["run.csv", "run.png"], "Drew 3 samples into {dir}/run.png."),
            ("no suffix", "run", None, 0, ["run", "run.png"], "Drew 3 samples into {dir}/run.png."),
            ("a name", "run.csv", "{dir}/x.png", 0, ["run.csv", "x.png"], "Drew 3 samples into {dir}/x.png."),
            ("inside a directory", "run.csv", "{dir}", 0, ["run.csv", "run.png"], "into {dir}/run.png."),
            ("a directory, with its slash", "run.csv", "{dir}/", 0, ["run.csv", "run.png"], "into {dir}/run.png"),
            ("a missing directory", "run.csv", "{dir}/gone/", 1, ["run.csv"], "-o {dir}/gone/: no such directory"),
            ("into a missing directory", "run.csv", "{dir}/gone/x.png", 1, ["run.csv"], "no directory {dir}/gone"),
            ("not a picture's name", "run.csv", "{dir}/x", 1, ["run.csv"], "neither a directory nor a name ending"),
            ("the trace's own name", "run.png", None, 1, ["run.png"], "{dir}/run.png is the trace itself"),
            ("the trace by -o", "run.png", "{dir}/run.png", 1, ["run.png"], "is the trace itself"),
        ]
        for name, trace, option, status, files, says in cases:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as d:
                    path = os.path.join(d, trace)
                    with open(path, "w") as f:
                        f.write(as_csv(three()))
                    out, err = io.StringIO(), io.StringIO()
                    args = [path] + (["-o", option.format(dir=d)] if option else [])
                    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                        got = pt.main(args, prog="plot-trace")
                    self.assertEqual(got, status, err.getvalue())
                    self.assertEqual(sorted(os.listdir(d)), files)
                    self.assertIn(says.format(dir=d), (out if status == 0 else err).getvalue())
                    with open(path) as f:
                        self.assertEqual(f.read(), as_csv(three()))

    def test_a_picture_already_there_is_replaced_and_said_so(self):
        with tempfile.TemporaryDirectory() as d:
            trace, picture = os.path.join(d, "run.csv"), os.path.join(d, "run.png")
            with open(trace, "w") as f:
                f.write(as_csv(three()))
            with open(picture, "w") as f:
                f.write("an old picture")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(pt.main([trace], prog="plot-trace"), 0)
            self.assertEqual(out.getvalue(), f"Drew 3 samples into {picture}, replacing the file that was there.\n")
            with open(picture, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertEqual(sorted(os.listdir(d)), ["run.csv", "run.png"])

    def draw(self, records, title="t"):
        fig = pt.draw(read(as_csv(records)), title)
        fig.canvas.draw()
        self.addCleanup(plt.close, fig)
        return fig

    @staticmethod
    def line(fig, label):
        for ax in fig.axes:
            for line in ax.get_lines():
                if line.get_label().startswith(label):
                    return line
        raise AssertionError(f"no line {label}")

    def test_the_frequency_is_the_one_read(self):
        # The live row's display rule shows an idle GPU at 800 MHz as 0 MHz,
        # and 804 MHz on 4 cores as 2000 MHz; the picture shows the clock.
        fig = self.draw([record(freq_mhz=0, cur_freq_hz=800000000, cores=0, core_mask="0x0"),
                         record(mono_ns=1100000000, freq_mhz=2000, cur_freq_hz=804000000)])
        self.assertEqual(list(self.line(fig, "frequency").get_ydata()), [800.0, 804.0])

    def test_legends_stand_clear_of_the_data(self):
        fig = self.draw([record(mono_ns=10**9 + i * 10**8, util_pct="100.00", norm_util_pct="100.00",
                                cur_freq_hz=800000000, cores=10, core_mask="0x3ff") for i in range(5)])
        renderer = fig.canvas.get_renderer()
        legends = [ax.get_legend() for ax in fig.axes if ax.get_legend()]
        self.assertEqual(len(legends), 2)
        for legend in legends:
            box = legend.get_window_extent(renderer)
            for ax in fig.axes:
                self.assertFalse(box.overlaps(ax.get_window_extent(renderer)),
                                 f"legend {[t.get_text() for t in legend.get_texts()]} over a panel")

    def test_the_utilisation_axis_is_always_0_to_100(self):
        for name, util, norm in (("idle", "0.00", "0.00"), ("low", "3.00", "1.00"), ("full", "100.00", "100.00"),
                                 ("normalised past 100", "90.00", "250.00")):
            with self.subTest(name):
                fig = self.draw(three(util_pct=util, norm_util_pct=norm))
                self.assertEqual(fig.axes[0].get_ylim(), (0, 100))
                self.assertLessEqual(max(self.line(fig, "normalised").get_ydata()), 100)
        self.assertIn("1 sample above 100 %", self.line(fig, "normalised").get_label())

    def test_time_at_each_frequency_is_from_each_sample_to_the_next(self):
        # 400 MHz for 0.3 s, 800 MHz for 0.1 s, then 400 MHz again for 0.2 s;
        # the last sample has no next one and adds nothing.
        steps = [(0, 400000000), (300, 800000000), (400, 400000000), (600, 200000000)]
        fig = self.draw([record(mono_ns=10**9 + ms * 10**6, cur_freq_hz=hz) for ms, hz in steps])
        bars_ax = fig.axes[-1]
        self.assertEqual([t.get_text() for t in bars_ax.get_xticklabels()], ["200", "400", "800"])
        heights = [round(b.get_height(), 6) for b in bars_ax.patches]
        self.assertEqual(heights, [0.0, 0.5, 0.1])
        shares = [t.get_text() for t in bars_ax.texts]
        self.assertEqual(shares, ["0.0 %", "83.3 %", "16.7 %"])
        self.assertEqual(bars_ax.get_xlabel(), "frequency (MHz)")

    def test_frequencies_past_the_kept_ones_are_lumped(self):
        n = pt.Summary.FREQUENCIES_KEPT + 5
        fig = self.draw([record(mono_ns=10**9 + i * 10**8, cur_freq_hz=10**8 + i) for i in range(n + 1)])
        labels = [t.get_text() for t in fig.axes[-1].get_xticklabels()]
        self.assertEqual(len(labels), pt.Summary.FREQUENCIES_KEPT + 1)
        self.assertEqual(labels[-1], "others")
        self.assertAlmostEqual(fig.axes[-1].patches[-1].get_height(), 0.5)

    def test_one_sample_is_drawn_as_points(self):
        fig = self.draw([record()])
        for label in ("instant", "normalised", "frequency", "cores"):
            line = self.line(fig, label)
            self.assertEqual(line.get_marker(), "o", label)
            self.assertEqual(len(line.get_xdata()), 1)
        # The points are inside the panel, not on its edge.
        ax = fig.axes[0]
        low, high = ax.get_xlim()
        self.assertLess(low, 0)
        self.assertGreater(high, 0)

    def test_the_right_axis_ticks_sit_on_the_grid(self):
        rng = random.Random(7)
        for top_mhz, top_cores in [(800, 10), (600, 10), (1000, 1), (4294, 32), (0, 0), (950, 4)] + [
                (rng.randint(1, 4294), rng.randint(0, 32)) for _ in range(6)]:
            with self.subTest(mhz=top_mhz, cores=top_cores):
                mask = hex((1 << top_cores) - 1)
                fig = self.draw([record(cur_freq_hz=top_mhz * 10**6, cores=top_cores, max_cores=top_cores,
                                        core_mask=mask)])
                left, right = fig.axes[1], fig.axes[2]
                at = lambda ax: sorted(round(ax.transData.transform((0, y))[1], 3) for y in ax.get_yticks()
                                       if ax.get_ylim()[0] <= y <= ax.get_ylim()[1])
                self.assertEqual(at(left), at(right))
                self.assertTrue(all(float(y).is_integer() for y in right.get_yticks()))
                self.assertLess(top_mhz, left.get_ylim()[1])
                self.assertLess(top_cores, right.get_ylim()[1])

    def test_a_file_name_is_drawn_as_plain_text(self):
        for name in ("$\\frac{$.csv", "a$b$.csv", "line\nbreak.csv", "\udcff.csv"):
            with self.subTest(name=repr(name)):
                run = Run(as_csv(three()), name=name)
                try:
                    self.assertEqual(run.status, 0, run.err)
                    self.assertTrue(one_line(run.out), run.out)
                finally:
                    run.close()
        fig = self.draw(three(), title="$\\frac{$.csv: 3 samples")
        self.assertEqual(fig._suptitle.get_text(), "$\\frac{$.csv: 3 samples")

    def test_a_spike_among_a_hundred_thousand_samples_shows(self):
        lines = [HEADER]
        for n in range(100000):
            spike = n == 54321
            lines.append(f"2026-12-16T18:04:05.100Z,{10**9 + n * 10**8},1,99,{'100.00' if spike else '1.00'},"
                         f"0.10,400,{900000000 if spike else 400000000},1,10,0x1")
        summary = read("\n".join(lines) + "\n")
        for series, top in (("util_pct", 100), ("cur_freq_mhz", 900)):
            ts, vs = summary.series(series)
            self.assertLessEqual(len(vs), 4 * pt.KEPT_COLUMNS)
            self.assertEqual(max(vs), top)
            self.assertEqual(ts[vs.index(top)], 54321 * 10**8)


class Temperature(unittest.TestCase):
    """Traces with the temperature and cooling state last: read in both
    formats, drawn in a panel of their own; older traces draw none."""

    THERMAL_HEADER = ",".join(pt.COLUMNS + pt.THERMAL_COLUMNS)

    def csv(self, thermal):
        rows = [",".join(record(mono_ns=10**9 + i * 10**8)) + "," + t for i, t in enumerate(thermal)]
        return "\n".join([self.THERMAL_HEADER] + rows) + "\n"

    def test_read_in_both_formats(self):
        summary = read(self.csv(["45.1,0", "88.0,2", ","]))
        self.assertTrue(summary.thermal)
        # An absent figure is a gap (NaN) in its series.
        self.assertEqual([v for v in summary.series("temp_c")[1] if v == v], [45.1, 88.0])
        self.assertEqual(summary.top_state, 2)
        lines = as_json(three()).splitlines()
        json = "".join(line[:-1] + f',"temp_c":{t},"cooling_state":{c}}}\n'
                       for line, (t, c) in zip(lines, (("45.1", "0"), ("null", "3"), ("-2.5", "null"))))
        summary = read(json)
        self.assertEqual([v for v in summary.series("temp_c")[1] if v == v], [45.1, -2.5])
        self.assertEqual(summary.top_state, 3)

    def test_refused_with_the_field_named(self):
        for thermal, why in (("45.12,0", "temp_c"), ("45.1,-1", "cooling_state"), ("45.1", "12 fields")):
            with self.subTest(thermal):
                with self.assertRaises(pt.NotATrace) as caught:
                    list(pt.read_records(io.BytesIO(self.csv([thermal]).encode())))
                self.assertIn(why, str(caught.exception))

    def test_a_panel_only_with_the_columns(self):
        fig = pt.draw(read(self.csv(["45.1,0", "88.0,2", "70.0,0"])), "t")
        try:
            labels = [line.get_label() for ax in fig.axes for line in ax.get_lines()]
            self.assertIn("temperature", labels)
            self.assertIn("cooling state", labels)
        finally:
            plt.close(fig)
        for data in (as_csv(three()), self.csv([",", ",", ","])):
            fig = pt.draw(read(data), "t")
            try:
                labels = [line.get_label() for ax in fig.axes for line in ax.get_lines()]
                self.assertNotIn("temperature", labels)
            finally:
                plt.close(fig)


if __name__ == "__main__":
    unittest.main(verbosity=1)
