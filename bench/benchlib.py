"""Shared pieces of the whole-process benchmarks (bench/compare, bench/scaling).

A measurement runs a program under bench/runstat.cpp, which reports the wall
time, the CPU time (user + system, children included) and the peak resident
set at microsecond resolution. CPU time is the figure to judge by on a shared machine: wall
times of single runs move with whatever else runs.
"""
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PY = "/usr/bin/python3"  # Debian's Python: pyftpdlib lives there

# A program whose single run takes more CPU time than this is timed once: a
# median of three would cost minutes, and the spread of so long a run is
# small next to its length. The table shows the number of runs.
LONG_RUN_CPU_SECONDS = 20.0
SHORT_RUN_CPU_SECONDS = 1.0


def bench_dir():
    return os.environ.get("CORVALINE_BENCH_DIR", "/tmp/corvaline-bench")


def build_dir():
    return os.environ.get("CORVALINE_BUILD_DIR", os.path.join(ROOT, "build"))


def cli_path():
    return os.path.join(build_dir(), "tools", "corvaline-cli")


def build(targets):
    b = build_dir()
    if not os.path.exists(os.path.join(b, "CMakeCache.txt")):
        subprocess.check_call(["cmake", "-S", ROOT, "-B", b, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], stdout=sys.stderr)
    subprocess.check_call(["cmake", "--build", b, "-j2", "--target"] + list(targets), stdout=sys.stderr)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def available(argv0):
    return os.path.exists(argv0) if os.path.isabs(argv0) else shutil.which(argv0) is not None


class RunError(RuntimeError):
    pass


def runstat_path():
    return os.path.join(build_dir(), "bench", "runstat")


def timed(argv, cwd=None, stdout=subprocess.DEVNULL):
    """Runs argv once under bench/runstat.cpp; returns (wall s, cpu s, peak
    RSS KiB): CPU time is user + system of the command and the children it
    waited for."""
    with tempfile.NamedTemporaryFile("r") as tf, tempfile.TemporaryFile() as err:
        r = subprocess.run([runstat_path(), tf.name] + argv, cwd=cwd, stdout=stdout, stderr=err)
        if r.returncode != 0:
            err.seek(0)
            msg = [l for l in err.read().decode(errors="replace").splitlines() if l.strip()]
            raise RunError("exit %d: %s" % (r.returncode, msg[0][:160] if msg else "no message"))
        wall, cpu, rss = tf.read().split()
    return float(wall), float(cpu), int(rss)


class Row:
    """One program of a table. `kind`: "ref" (the yardstick), "ours", "peer";
    `base` marks the row the ratios of the table are taken against."""

    def __init__(self, name, argv, kind="peer", cwd=None, base=False, output=None, stdout=None):
        self.name, self.argv, self.kind, self.cwd, self.base = name, argv, kind, cwd, base
        self.output = output      # file whose size is reported (archives)
        self.stdout = stdout      # file to send standard output to
        self.runs = []            # (wall, cpu, rss)
        self.size = None
        self.note = None

    @property
    def wall(self):
        return statistics.median(r[0] for r in self.runs)

    @property
    def cpu(self):
        return statistics.median(r[1] for r in self.runs)

    @property
    def rss_mb(self):
        return max(r[2] for r in self.runs) / 1024.0

    def ok(self):
        return bool(self.runs) and self.note is None


def measure(rows, repeat, prepare=lambda row: None, warm=True):
    """Times every row `repeat` times, round by round so that a change in the
    machine's load touches all rows alike. Each row runs once untimed first
    when `warm` (page cache, first-run effects). `prepare(row)` runs before
    every run, outside the timing. A missing or failing program gets a note
    and no figures; the others go on."""
    live = []
    for row in rows:
        if not available(row.argv[0]):
            row.note = "not installed"
            log("  %-40s skipped: not installed" % row.name)
        else:
            live.append(row)
    first = {}
    if warm:
        for row in list(live):
            try:
                prepare(row)
                first[row.name] = _run(row)[1]
            except RunError as e:
                row.note = "failed: %s" % e
                log("  %-40s failed: %s" % (row.name, e))
                live.remove(row)
    # Runs under a second scatter most (file system state, scheduling): a
    # table whose warm-up runs were all that short gets three times the runs.
    if first and max(first.values()) < SHORT_RUN_CPU_SECONDS:
        repeat *= 3
    for rnd in range(repeat):
        for row in list(live):
            if row.runs and max(row.runs[0][1], first.get(row.name, 0)) > LONG_RUN_CPU_SECONDS:
                continue
            try:
                prepare(row)
                row.runs.append(_run(row))
            except RunError as e:
                row.note = "failed: %s" % e
                row.runs = []
                log("  %-40s failed: %s" % (row.name, e))
                live.remove(row)
                continue
            if row.output and os.path.exists(row.output):
                row.size = os.path.getsize(row.output)
            w, c, r = row.runs[-1]
            log("  %-40s run %d: wall %7.2f s  cpu %7.2f s  %6.1f MB" % (row.name, len(row.runs), w, c, r / 1024))
    return rows


def _run(row):
    subprocess.run(["sync"])  # settle the previous run's writes outside the timing
    if row.stdout:
        with open(row.stdout, "wb") as f:
            return timed(row.argv, row.cwd, stdout=f)
    return timed(row.argv, row.cwd)


def stop_server(proc, timeout=15):
    """Stops a server process started for a job: SIGTERM, then SIGKILL."""
    proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def skipped(lines, heading, why):
    """The section of a job that could not run, saying why."""
    lines += ["### " + heading, "", "- skipped: " + why, ""]


def first_ok(rows, pred):
    """The first row that ran and matches `pred`, or None."""
    return next((r for r in rows if r.ok() and pred(r)), None)


def secs(t):
    """Seconds with three decimals below 1 s, two above."""
    return "%.3f s" % t if t < 1 else "%.2f s" % t


def ratio(a, b):
    return "%.2fx" % (a / b) if b and b > 0 else "-"


def table(rows, base_label="reference", show_size=False):
    """A Markdown table of the measured rows, ratios against the base row."""
    base = next((r for r in rows if r.base and r.ok()), None)
    head = "| program | runs | median wall | vs %s | median CPU | vs %s | peak RSS |" % (base_label, base_label)
    sep = "|---|---:|---:|---:|---:|---:|---:|"
    if show_size:
        head += " archive size |"
        sep += "---:|"
    out = [head, sep]
    notes = []
    for r in rows:
        if not r.ok():
            notes.append("- %s: %s" % (r.name, r.note or "no run"))
            continue
        line = "| %s | %d | %s | %s | %s | %s | %.1f MB |" % (
            r.name, len(r.runs), secs(r.wall), ratio(r.wall, base.wall) if base else "-",
            secs(r.cpu), ratio(r.cpu, base.cpu) if base else "-", r.rss_mb)
        if show_size:
            line += " %s |" % (format(r.size, ",") if r.size is not None else "-")
        out.append(line)
    if notes:
        out.append("")
        out.extend(notes)
    return out


# ------------------------------------------------------------- machine facts
def _first(cmd):
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
        lines = [l for l in r.stdout.decode(errors="replace").splitlines() if l.strip()]
        return lines
    except (OSError, subprocess.TimeoutExpired):
        return []


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem = "%.1f GiB" % (int(line.split()[1]) / 1024 / 1024)
    return {"nproc": os.cpu_count(), "cpu": cpu, "ram": mem, "kernel": platform.release()}


def commit():
    """HEAD, and the last commit that changed anything outside bench/ (what
    the measured programs were built from)."""
    head = _first(["git", "-C", ROOT, "log", "-1", "--format=%h"])
    code = _first(["git", "-C", ROOT, "log", "-1", "--format=%h %s", "--", ".", ":!bench"])
    dirty = _first(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", ".", ":!bench"])
    text = "%s (programs built from %s)" % (head[0] if head else "?", code[0] if code else "?")
    return text + (" with uncommitted changes outside bench/" if dirty else "")


def versions():
    def pick(cmd, pattern):
        for line in _first(cmd):
            m = re.search(pattern, line)
            if m:
                return m.group(1)
        return "not installed"

    import zlib
    return [
        ("zlib", zlib.ZLIB_RUNTIME_VERSION),
        ("Info-ZIP zip", pick(["zip", "-v"], r"^This is Zip (\S+)")),
        ("UnZip", pick(["unzip", "-v"], r"^UnZip (\S+)")),
        ("7-Zip", pick(["7zz"], r"7-Zip \(z\) (\S+)")),
        ("bsdtar", pick(["bsdtar", "--version"], r"^bsdtar (\S+ - libarchive \S+)")),
        ("Python", pick([PY, "--version"], r"Python (\S+)")),
        ("curl", pick(["curl", "--version"], r"^curl (\S+)")),
        ("pyftpdlib", pick([PY, "-c", "import pyftpdlib; print(pyftpdlib.__ver__)"], r"^(\S+)$")),
        ("g++", pick(["c++", "--version"], r"(\d+\.\d+\.\d+)")),
    ]


# ----------------------------------------------------------- RESULTS.md file
PREAMBLE = """# Benchmark results

Written by `bench/compare` (see bench/README.md). Each section is one run;
a run replaces the section with the same title and leaves the others alone.
CPU time is user + system time of the whole process (children included), the
steady figure on this shared machine; wall times move with other work.
"""


def write_section(path, title, lines):
    """Replaces (or appends) the section `## title` of the Markdown file."""
    text = open(path).read() if os.path.exists(path) else PREAMBLE
    parts = re.split(r"(?m)^(?=## )", text)
    pre, sections = parts[0], parts[1:]
    body = "## %s\n\n%s\n" % (title, "\n".join(lines).rstrip() + "\n")
    for i, s in enumerate(sections):
        if s.splitlines()[0].strip() == "## " + title:
            sections[i] = body + "\n"
            break
    else:
        if sections and not sections[-1].endswith("\n\n"):
            sections[-1] += "\n"
        if not sections and not pre.endswith("\n\n"):
            pre += "\n"
        sections.append(body)
    with open(path + ".part", "w") as f:
        f.write((pre + "".join(sections)).rstrip() + "\n")
    os.replace(path + ".part", path)


def read_goals(path, title):
    """The goal rows (goal, figure, verdict) of section `## title`."""
    text = open(path).read()
    m = re.search(r"(?ms)^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text)
    if not m:
        raise KeyError("no section \"%s\" in %s" % (title, path))
    goals = m.group(1).split("### Goals", 1)[-1].split("\n### ", 1)[0]
    rows = []
    for line in goals.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 3 and cells[0] not in ("goal", "---") and not cells[0].startswith("---"):
            rows.append(tuple(cells))
    return rows


def summary(path, titles):
    """A table of the goals of several sections side by side: the figure and
    verdict of each, matched on the goal's text without its parenthesis."""
    def key(goal):
        # The parenthesis may hold another one: "(CPU; fastest peer bsdtar (zip, level 6))".
        while True:
            shorter = re.sub(r" ?\([^()]*\)", "", goal)
            if shorter == goal:
                return goal
            goal = shorter

    columns = [{key(g): (f, v) for g, f, v in read_goals(path, t)} for t in titles]
    order = []
    for t in titles:
        for g, _, _ in read_goals(path, t):
            if key(g) not in order:
                order.append(key(g))
    lines = ["| goal | " + " | ".join(titles) + " |", "|---|" + "---:|" * len(titles)]
    for k in order:
        cells = [("%s %s" if c[k][1].startswith("(") else "%s (%s)") % c[k] if k in c else "-"
                 for c in columns]
        lines.append("| %s | %s |" % (k, " | ".join(cells)))
    return lines


def read_peer_cpu(path, title):
    """{table heading: {peer: median CPU s}} of section `## title`: the rows
    of programs other than the references and corvaline-cli."""
    text = open(path).read()
    m = re.search(r"(?ms)^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text)
    if not m:
        raise KeyError("no section \"%s\" in %s" % (title, path))
    out = {}
    heading = None
    for line in m.group(1).splitlines():
        if line.startswith("### "):
            heading = line[4:].strip()
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if heading and len(cells) >= 7 and cells[4].endswith(" s") and \
                not cells[0].startswith(("reference", "corvaline-cli")):
            out.setdefault(heading, {})[cells[0]] = float(cells[4][:-2])
    return out
