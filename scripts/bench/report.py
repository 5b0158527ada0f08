#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""report.py: turns one run of the performance comparison into the tables of docs/performance.md,
the data of its plot and a check of the targets.

Inputs (written by scripts/bench/run.sh): the Google Benchmark JSON of perf_bench, the JSON lines of
the Levinson peer, the JSON lines of perf_memory, and a text file describing the machine.
Usage: report.py --bench B.json [B2.json ...] --peer P.jsonl --memory M.jsonl --machine M.txt --table OUT.md
                 --plot-data OUT.dat [--doc docs/performance.md [--section NAME]]
With --doc, the part of that file between the two result markers is replaced by the new tables; with
--section NAME (for example "cpus 0,1"), the part between that section's markers.
"""
import argparse
import json
import math
import sys

ORDER_AT_TARGET = 4096
BEGIN_MARK = "<!-- results: begin (written by scripts/bench/report.py) -->"
END_MARK = "<!-- results: end -->"
SECTION_BEGIN = "<!-- results %s: begin (written by scripts/bench/report.py) -->"
SECTION_END = "<!-- results %s: end -->"

# Targets at ORDER_AT_TARGET, as ratios from the same run.
INVERSE_VS_LAPACK_ALL = 25.0   # the TrenchM body on all cores at least this many times faster
INVERSE_VS_LAPACK_1 = 30.0     # and on one thread each
BEYOND_RECURSION_VS_FLOOR = 2.0  # the body's time beyond the recursion against the all-core floor
INVERSE_VS_FLOOR = 2.0         # the whole body against the one-thread floor (for reference)
QFORM_VS_SCIPY = 0.33          # the TrenchQFM body on all cores against the Levinson peer
CALL_VS_BODY_AND_RAW = 1.2     # one call through the host API against body plus raw transfer
PEAK_INVERSE = 1.1             # peak resident memory, in units of 8 n^2 bytes
PEAK_QFORM = 1.1
SLOPE = 2.0                    # log-log slope of each body over the whole range of n
SLOPE_TOLERANCE = 0.15
FRESH_FROM = 2048              # from this order on, B exceeds glibc's largest threshold for mapping blocks


def load_bench(paths):
    """{(family, n): {"ms": median milliseconds, counters...}} from Google Benchmark's JSON files;
    the context is the first file's."""
    runs = {}
    context = None
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        if context is None:
            context = data.get("context", {})
        add_runs(data, runs)
    return context or {}, runs


def add_runs(data, runs):
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        aggregate = b.get("aggregate_name")
        if aggregate not in (None, "median"):
            continue
        name = b.get("run_name", b["name"])
        family, _, n = name.rpartition("/")
        if family.endswith("/real_time"):
            family = family[: -len("/real_time")]
        if n == "real_time":
            family, _, n = family.rpartition("/")
        if not n.isdigit():
            continue  # a family whose argument is not the order (link/connect_tcp/keyed:1)
        key = (family, int(n))
        if aggregate is None and key in runs:
            continue
        entry = {k: v for k, v in b.items() if isinstance(v, (int, float))}
        entry["ms"] = to_ms(b["real_time"], b.get("time_unit", "ns"))
        runs[key] = entry


def to_ms(value, unit):
    return value * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def load_lines(path):
    items = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    items.append(json.loads(line))
    except FileNotFoundError:
        pass
    return items


def rel(a, b):
    return abs(a - b) / abs(b) if b != 0 else abs(a - b)


def fmt_ms(v):
    if v is None:
        return "n/a"
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    if v >= 1:
        return "%.2f" % v
    return "%.3f" % v


def fmt_rel(v):
    if v is None:
        return ""
    return " (0)" if v == 0 else " (%.0e)" % v


def slope(points):
    """Least-squares slope of log t against log n."""
    pts = [(math.log(n), math.log(t)) for n, t in points if t and t > 0]
    if len(pts) < 2:
        return None
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    sxy = sum((x - mx) * (y - my) for x, y in pts)
    return sxy / sxx


class Report:
    def __init__(self, runs, peer, memory):
        self.runs = runs
        self.peer = {p["n"]: p for p in peer if "n" in p}
        self.memory = {m["program"]: m for m in memory}
        self.orders = sorted({n for _, n in runs})
        self.lines = []
        self.checks = []

    def ms(self, family, n):
        e = self.runs.get((family, n))
        return e["ms"] if e else None

    def counter(self, family, n, name):
        e = self.runs.get((family, n))
        return e.get(name) if e else None

    def scipy_ms(self, n):
        p = self.peer.get(n)
        return p["seconds_median"] * 1e3 if p else None

    def scipy_rel(self, n):
        p = self.peer.get(n)
        S = self.counter("qform/body", n, "S")
        L = self.counter("qform/body", n, "L")
        if not p or S is None or L is None:
            return None
        return max(rel(float(p["S"]), S), rel(float(p["L"]), L))

    def ratio(self, a, b):
        return a / b if a and b else None

    def add(self, text=""):
        self.lines.append(text)

    def check(self, what, value, limit, better):
        if value is None:
            self.checks.append("| %s | not measured | | |" % what)
            return
        met = value >= limit if better == "higher" else value <= limit
        bound = (">= " if better == "higher" else "<= ") + ("%g" % limit)
        self.checks.append("| %s | %.2f | %s | %s |" % (what, value, bound, "met" if met else "**missed**"))

    def inverse_table(self):
        self.add("TrenchM: milliseconds per call (median); in parentheses the largest relative difference "
                 "from the body's inverse. Floor: the answer's 8 n^2 bytes written once into fresh memory, "
                 "by one thread or by all. Beyond the recursion: the body less the recursion's time "
                 "(inverse/steps).")
        self.add()
        self.add("| n | body, all cores | body, 1 thread | LAPACK 1 thread | LAPACK all cores "
                 "| of which dpotrf + dpotri | floor, huge pages | floor, 4 KiB pages | floor, all cores "
                 "| LAPACK all / body | LAPACK 1 / body 1 | beyond the recursion / floor, all cores |")
        self.add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in self.orders:
            body = self.ms("inverse/body", n)
            body1 = self.ms("inverse/body_1", n)
            one = self.ms("inverse/lapack_1", n)
            every = self.ms("inverse/lapack_all", n)
            huge = self.ms("floor/fresh_huge", n)
            small = self.ms("floor/fresh_4k", n)
            floor_all = self.ms("floor/fresh_all", n)
            r1 = self.counter("inverse/lapack_1", n, "rel_diff")
            ra = self.counter("inverse/lapack_all", n, "rel_diff")
            self.add("| %d | %s | %s | %s%s | %s%s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, fmt_ms(body), fmt_ms(body1), fmt_ms(one), fmt_rel(r1), fmt_ms(every), fmt_rel(ra),
                fmt_ms(self.counter("inverse/lapack_all", n, "lapack_ms")), fmt_ms(huge),
                fmt_ms(small), fmt_ms(floor_all), fmt_x(self.ratio(every, body)), fmt_x(self.ratio(one, body1)),
                fmt_x(self.ratio(self.beyond_recursion(n), floor_all))))
        self.add()

    def beyond_recursion(self, n):
        body = self.ms("inverse/body", n)
        recursion = self.counter("inverse/steps", n, "recursion_ms")
        return body - recursion if body and recursion is not None else None

    def steps_table(self):
        steps = ("alloc_ms", "recursion_ms", "fill_ms", "complete_ms", "release_ms")
        if not any(("inverse/steps", n) in self.runs for n in self.orders):
            return
        self.add("Where the TrenchM body's time goes: the same steps timed one by one (inverse/steps), "
                 "milliseconds per call.")
        self.add()
        self.add("| n | allocation | recursion | fill | completion | release | sum |")
        self.add("|---:|---:|---:|---:|---:|---:|---:|")
        for n in self.orders:
            values = [self.counter("inverse/steps", n, k) for k in steps]
            if any(v is None for v in values):
                continue
            self.add("| %d | %s | %s |" % (n, " | ".join(fmt_ms(v) for v in values), fmt_ms(sum(values))))
        self.add()

    def qform_table(self):
        self.add("TrenchQFM: milliseconds per call (median); in parentheses the largest relative difference "
                 "of S and of the log-determinant from the body's.")
        self.add()
        self.add("| n | body, all cores | body, 1 thread | LAPACK 1 thread | LAPACK all cores | of which dpotrf + dpotrs "
                 "| SciPy solve_toeplitz + Levinson log-det | body / SciPy |")
        self.add("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for n in self.orders:
            body = self.ms("qform/body", n)
            one = self.ms("qform/lapack_1", n)
            every = self.ms("qform/lapack_all", n)
            sp = self.scipy_ms(n)
            self.add("| %d | %s | %s | %s%s | %s%s | %s | %s%s | %s |" % (
                n, fmt_ms(body), fmt_ms(self.ms("qform/body_1", n)), fmt_ms(one),
                fmt_rel(self.counter("qform/lapack_1", n, "rel_diff")),
                fmt_ms(every), fmt_rel(self.counter("qform/lapack_all", n, "rel_diff")),
                fmt_ms(self.counter("qform/lapack_all", n, "lapack_ms")), fmt_ms(sp),
                fmt_rel(self.scipy_rel(n)), fmt_x(self.ratio(body, sp))))
        self.add()

    def call_table(self):
        self.add("One TrenchM call through the host API (program launched and installed beforehand; the "
                 "answer received, not printed), against the body plus a raw transfer of the same bytes "
                 "over a Unix stream socket pair. In parentheses: the largest relative difference of the "
                 "received answer from the body run in this process; 0 means every bit agrees.")
        self.add()
        self.add("| n | call | body | raw transfer | list over a link | body + raw | call / (body + raw) "
                 "| TrenchM answer | TrenchQFM answer |")
        self.add("|---:|---:|---:|---:|---:|---:|---:|:---:|:---:|")
        for n in self.orders:
            call = self.ms("link/call", n)
            body = self.ms("inverse/body", n)
            raw = self.ms("link/raw", n)
            both = body + raw if body and raw else None
            self.add("| %d | %s%s | %s | %s | %s | %s | %s | %s | %s |" % (
                n, fmt_ms(call), fmt_rel(self.counter("link/call", n, "rel_diff")), fmt_ms(body),
                fmt_ms(raw), fmt_ms(self.ms("link/list", n)), fmt_ms(both), fmt_x(self.ratio(call, both)),
                agreement(self.counter("link/call", n, "identical")),
                agreement(self.counter("link/qform", n, "identical"))))
        self.add()

    def memory_table(self):
        if not self.memory:
            return
        self.add("Peak resident memory over one call (VmHWM of the program, read before it exits), in units "
                 "of 8 n^2 bytes.")
        self.add()
        self.add("| program | n | peak MiB | before the call MiB | 8 n^2 MiB | peak / 8 n^2 "
                 "| that first call, ms |")
        self.add("|---|---:|---:|---:|---:|---:|---:|")
        for name in ("toeplitz_inverse", "toeplitz_qform"):
            m = self.memory.get(name)
            if m:
                self.add("| %s | %d | %.1f | %.1f | %.1f | %.3f | %s |" % (
                    name, m["n"], m["peak_bytes"] / 2**20, m["peak_before_call_bytes"] / 2**20,
                    m["matrix_bytes"] / 2**20, m["ratio"], fmt_ms(m.get("first_call_ms"))))
        self.add()

    def slopes(self):
        self.add("Log-log slope of time against n (least squares over every n measured, and over the orders "
                 "from %d on, where every block is mapped fresh for each call):" % FRESH_FROM)
        self.add()
        self.add("| series | slope, all n | slope, n >= %d |" % FRESH_FROM)
        self.add("|---|---:|---:|")
        found = {}
        series = [(family, family, lambda f, n: self.ms(f, n)) for family in (
            "inverse/body", "qform/body", "inverse/lapack_1", "inverse/lapack_all", "qform/lapack_1",
            "qform/lapack_all", "floor/fresh_huge", "link/call")]
        series.append(("scipy", "SciPy + Levinson log-det", lambda f, n: self.scipy_ms(n)))
        for key, label, get in series:
            s = slope([(n, get(key, n)) for n in self.orders])
            large = slope([(n, get(key, n)) for n in self.orders if n >= FRESH_FROM])
            found[key] = s
            if s is not None:
                self.add("| %s | %.3f | %s |" % (label, s, "n/a" if large is None else "%.3f" % large))
        self.add()
        return found

    def targets(self, found):
        n = ORDER_AT_TARGET
        self.check("n=%d: LAPACK all cores / TrenchM body on all cores" % n,
                   self.ratio(self.ms("inverse/lapack_all", n), self.ms("inverse/body", n)),
                   INVERSE_VS_LAPACK_ALL, "higher")
        self.check("n=%d: LAPACK 1 thread / TrenchM body on 1 thread" % n,
                   self.ratio(self.ms("inverse/lapack_1", n), self.ms("inverse/body_1", n)),
                   INVERSE_VS_LAPACK_1, "higher")
        self.check("n=%d: TrenchM body beyond the recursion / memory floor on all cores" % n,
                   self.ratio(self.beyond_recursion(n), self.ms("floor/fresh_all", n)),
                   BEYOND_RECURSION_VS_FLOOR, "lower")
        self.check("n=%d: LAPACK all cores, dpotrf + dpotri alone / TrenchM body (for reference)" % n,
                   self.ratio(self.counter("inverse/lapack_all", n, "lapack_ms"), self.ms("inverse/body", n)),
                   INVERSE_VS_LAPACK_ALL, "higher")
        self.check("n=%d: TrenchM body / memory floor (huge pages)" % n,
                   self.ratio(self.ms("inverse/body", n), self.ms("floor/fresh_huge", n)),
                   INVERSE_VS_FLOOR, "lower")
        self.check("n=%d: TrenchM body / memory floor (4 KiB pages)" % n,
                   self.ratio(self.ms("inverse/body", n), self.ms("floor/fresh_4k", n)),
                   INVERSE_VS_FLOOR, "lower")
        self.check("n=%d: TrenchQFM body on all cores / SciPy" % n,
                   self.ratio(self.ms("qform/body", n), self.scipy_ms(n)), QFORM_VS_SCIPY, "lower")
        body, raw = self.ms("inverse/body", n), self.ms("link/raw", n)
        self.check("n=%d: call / (body + raw transfer)" % n,
                   self.ratio(self.ms("link/call", n), body + raw if body and raw else None),
                   CALL_VS_BODY_AND_RAW, "lower")
        for name, limit in (("toeplitz_inverse", PEAK_INVERSE), ("toeplitz_qform", PEAK_QFORM)):
            m = self.memory.get(name)
            self.check("peak memory of %s / 8 n^2 (n=%s)" % (name, m["n"] if m else "?"),
                       m["ratio"] if m else None, limit, "lower")
        for family in ("inverse/body", "qform/body"):
            s = found.get(family)
            self.check("slope of %s, above 2 - %.2f" % (family, SLOPE_TOLERANCE), s, SLOPE - SLOPE_TOLERANCE, "higher")
            self.check("slope of %s, below 2 + %.2f" % (family, SLOPE_TOLERANCE), s, SLOPE + SLOPE_TOLERANCE, "lower")
        self.add("Targets (n = %d unless stated):" % n)
        self.add()
        self.add("| target | value | bound | |")
        self.add("|---|---:|---:|---|")
        self.lines.extend(self.checks)
        self.add()

    def plot_data(self):
        columns = ["inverse/body", "inverse/lapack_1", "inverse/lapack_all", "floor/fresh_huge",
                   "qform/body", "qform/lapack_1", "qform/lapack_all"]
        later = ["inverse/body_1", "floor/fresh_all"]
        out = ["# n " + " ".join(c.replace("/", "_") for c in columns) + " scipy " +
               " ".join(c.replace("/", "_") for c in later) + " (milliseconds; NaN: not measured)"]
        for n in self.orders:
            values = [self.ms(c, n) for c in columns] + [self.scipy_ms(n)] + [self.ms(c, n) for c in later]
            out.append(" ".join([str(n)] + ["NaN" if v is None else repr(v) for v in values]))
        return "\n".join(out) + "\n"


def agreement(identical):
    if identical is None:
        return "n/a"
    return "bit for bit" if identical == 1 else "**differs**"


def fmt_x(v):
    return "n/a" if v is None else "%.2f" % v


def replace_results(doc_path, table, section=None):
    with open(doc_path) as f:
        text = f.read()
    begin_mark = SECTION_BEGIN % section if section else BEGIN_MARK
    end_mark = SECTION_END % section if section else END_MARK
    begin = text.find(begin_mark)
    end = text.find(end_mark)
    if begin < 0 or end < begin:
        sys.exit("report.py: %s has no result markers %s" % (doc_path, begin_mark))
    text = text[: begin + len(begin_mark)] + "\n\n" + table + "\n" + text[end:]
    with open(doc_path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description="tables of the performance comparison")
    parser.add_argument("--bench", required=True, nargs="+")
    parser.add_argument("--peer", required=True)
    parser.add_argument("--memory", required=True)
    parser.add_argument("--machine", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--plot-data", required=True)
    parser.add_argument("--doc")
    parser.add_argument("--section")
    args = parser.parse_args()

    context, runs = load_bench(args.bench)
    peer = load_lines(args.peer)
    report = Report(runs, peer, load_lines(args.memory))
    with open(args.machine) as f:
        report.add("Machine and run:")
        report.add()
        report.add("```")
        report.lines.extend(line.rstrip("\n") for line in f)
        for key in ("date", "num_cpus", "mhz_per_cpu", "core_threads", "openblas", "openblas_all_threads",
                    "transparent_hugepage", "library_build_type"):
            if key in context:
                report.add("%s: %s" % (key, context[key]))
        for item in peer:
            c = item.get("context")
            if c:
                report.add("levinson peer: python %s, numpy %s, scipy %s, blas %s" % (
                    c.get("python"), c.get("numpy"), c.get("scipy"),
                    "; ".join("%s %s %s, %s threads" % (b.get("internal_api"), b.get("version"),
                                                         b.get("architecture"), b.get("num_threads"))
                              for b in c.get("blas", [])) or "unknown"))
        report.add("```")
        report.add()
    report.inverse_table()
    report.steps_table()
    report.qform_table()
    report.call_table()
    report.memory_table()
    found = report.slopes()
    report.targets(found)
    table = "\n".join(report.lines) + "\n"
    with open(args.table, "w") as f:
        f.write(table)
    with open(args.plot_data, "w") as f:
        f.write(report.plot_data())
    if args.doc:
        replace_results(args.doc, table, args.section)
    print(table)


if __name__ == "__main__":
    main()
