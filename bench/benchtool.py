#!/usr/bin/env python3
"""Small helpers for bench/run: free ports, process and file watching, and the
results table.

    benchtool.py free-ports N                 N free loopback TCP ports, one a line
    benchtool.py record PREFIX RESULTS        RESULT line on stdin -> PREFIX.key=value lines
    benchtool.py proc-usage PID SECONDS PREFIX RESULTS
                                              CPU share of one core and resident memory
    benchtool.py rss PID PREFIX RESULTS       resident memory now and at its peak
    benchtool.py watch-file PATH SECONDS PREFIX RESULTS
                                              how often the file changed (mtime, inode, size)
    benchtool.py wake-jitter COUNT PREFIX RESULTS
                                              how late the machine wakes a sleeping process
    benchtool.py gbench JSON PREFIX RESULTS   Google Benchmark JSON -> PREFIX.name=value lines
    benchtool.py pool OUT RESULTS IN...       turns IN... of one series -> OUT: counts added up,
                                              percentiles of all the turns' samples together
    benchtool.py metrics URL PREFIX RESULTS   the agent's own latency sums and counts from /metrics
    benchtool.py table RESULTS MARKDOWN       prints the results table and writes it to MARKDOWN
    benchtool.py path                         `perf script` of a path trace on stdin -> when each
                                              step comes, from the agent's wake-up (bench/trace-path)

RESULTS is a file of key=value lines that every step appends to.
"""
import json
import os
import random
import socket
import statistics
import sys
import time


def append(results, pairs):
    with open(results, "a", encoding="utf-8") as out:
        for key, value in pairs:
            out.write(f"{key}={value}\n")


def free_ports(count):
    sockets = []
    try:
        for _ in range(int(count)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        for s in sockets:
            print(s.getsockname()[1])
    finally:
        for s in sockets:
            s.close()


def record(prefix, results):
    """Takes the RESULT line a bench client printed; without one the step failed."""
    pairs = []
    for line in sys.stdin:
        if line.startswith("RESULT "):
            for field in line.split()[1:]:
                key, _, value = field.partition("=")
                pairs.append((f"{prefix}.{key}", value))
    if not pairs:
        pairs.append((f"{prefix}.status", "failed"))
    append(results, pairs)


def percentile(values, fraction):
    """Nearest rank, as the bench's C++ tools compute it."""
    ordered = sorted(values)
    rank = min(max(int(fraction * len(ordered) + 0.999999), 1), len(ordered))
    return ordered[rank - 1]


def pool(out, results, *rounds):
    """Joins turns of one series measured in turns with another (so that both
    see the same machine): counts are added up; the percentiles come from all
    the turns' round trips together when each turn left its samples in
    samples/<turn>.txt beside RESULTS, else they are the median of the turns'
    percentiles; a rate is the median of the turns' rates; the status is the
    first turn's that is not ok."""
    values = load(results)
    pairs = []
    statuses = [values.get(f"{r}.status", "failed") for r in rounds]
    pairs.append((f"{out}.status", next((s for s in statuses if s != "ok"), "ok")))
    for key in ("sent", "answered", "ok", "lost", "new_connections"):
        numbers = [number(values, f"{r}.{key}") for r in rounds]
        if all(n is not None for n in numbers):
            pairs.append((f"{out}.{key}", f"{sum(numbers):.0f}"))
    samples = []
    directory = os.path.join(os.path.dirname(os.path.abspath(results)), "samples")
    files = [os.path.join(directory, f"{r}.txt") for r in rounds]
    if all(os.path.exists(f) for f in files):
        for name in files:
            with open(name, encoding="ascii") as f:
                samples.extend(float(line) for line in f if line.strip())
    fractions = {"p50_ms": 0.50, "p90_ms": 0.90, "p99_ms": 0.99, "max_ms": 1.0}
    for key, fraction in fractions.items():
        if samples:
            pairs.append((f"{out}.{key}", f"{percentile(samples, fraction):.4f}"))
            continue
        numbers = [number(values, f"{r}.{key}") for r in rounds]
        if all(n is not None for n in numbers):
            pairs.append((f"{out}.{key}", f"{statistics.median(numbers):.4f}"))
    rates = [number(values, f"{r}.rate") for r in rounds]
    if all(n is not None for n in rates):
        pairs.append((f"{out}.rate", f"{statistics.median(rates):.1f}"))
    for key in ("seconds",):
        numbers = [number(values, f"{r}.{key}") for r in rounds]
        if all(n is not None for n in numbers):
            pairs.append((f"{out}.{key}", f"{sum(numbers):.2f}"))
    pairs.append((f"{out}.turns", str(len(rounds))))
    append(results, pairs)


def metrics(url, prefix, results):
    """Records the sums and counts of the agent's own latency histograms: the
    HWN call (hand-over to completion) and the robot round trip (request
    received to answer published). Two scrapes give the means in between."""
    import urllib.request
    wanted = {
        "kemvar_http_call_duration_seconds_sum": "http_sum",
        "kemvar_http_call_duration_seconds_count": "http_count",
        "kemvar_robot_round_trip_seconds_sum": "robot_sum",
        "kemvar_robot_round_trip_seconds_count": "robot_count",
    }
    pairs = []
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            for line in answer.read().decode("utf-8", "replace").splitlines():
                name, _, value = line.partition(" ")
                if name in wanted:
                    pairs.append((f"{prefix}.{wanted[name]}", value.strip()))
    except OSError as e:
        pairs.append((f"{prefix}.error", str(e).replace("\n", " ")))
    append(results, pairs)


def journal_size(path, prefix, results):
    """The journal the agent kept over the bench's echo turns: its bytes (file
    and write-ahead log) and echo requests recorded, and the bytes per echo."""
    import sqlite3
    pairs = []
    try:
        size = sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            echoes = db.execute("SELECT count(*) FROM records WHERE name = 'server/echoMessage'").fetchone()[0]
            records = db.execute("SELECT count(*) FROM records").fetchone()[0]
        pairs += [(f"{prefix}.bytes", size), (f"{prefix}.echoes", echoes), (f"{prefix}.records", records)]
        if echoes:
            pairs.append((f"{prefix}.bytes_per_echo", f"{size / echoes:.0f}"))
        pairs.append((f"{prefix}.status", "ok"))
    except (OSError, sqlite3.Error) as e:
        pairs.append((f"{prefix}.status", str(e).replace("\n", " ")))
    append(results, pairs)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        # The command name may hold blanks; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def status_kb(pid, name):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def thread_totals(pid):
    """Run time in ns (exact, from the scheduler) and context switches, summed over live threads."""
    run_ns = 0
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                run_ns += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{task}/status", encoding="ascii") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return run_ns, switches


def proc_usage(pid, seconds, prefix, results):
    hz = os.sysconf("SC_CLK_TCK")
    try:
        start_ticks = cpu_ticks(pid)
        start_ns, start_switches = thread_totals(pid)
        start = time.monotonic()
        time.sleep(float(seconds))
        ticks = cpu_ticks(pid) - start_ticks
        end_ns, end_switches = thread_totals(pid)
        elapsed = time.monotonic() - start
        rss = status_kb(pid, "VmRSS")
        hwm = status_kb(pid, "VmHWM")
        anon = status_kb(pid, "RssAnon")
        mapped = status_kb(pid, "RssFile") + status_kb(pid, "RssShmem")
        largest = largest_mapped_files(pid, 6)
    except FileNotFoundError:
        append(results, [(f"{prefix}.status", "process-ended")])
        return
    append(results, [
        (f"{prefix}.status", "ok"),
        (f"{prefix}.cpu_pct", f"{100.0 * ticks / hz / elapsed:.3f}"),
        (f"{prefix}.cpu_resolution_pct", f"{100.0 / hz / elapsed:.3f}"),
        (f"{prefix}.sched_cpu_pct", f"{100.0 * (end_ns - start_ns) / 1e9 / elapsed:.3f}"),
        (f"{prefix}.switches_per_s", f"{(end_switches - start_switches) / elapsed:.1f}"),
        (f"{prefix}.rss_mb", f"{rss / 1024:.1f}"),
        (f"{prefix}.hwm_mb", f"{hwm / 1024:.1f}"),
        (f"{prefix}.rss_anon_mb", f"{anon / 1024:.1f}"),
        (f"{prefix}.rss_file_mb", f"{mapped / 1024:.1f}"),
        (f"{prefix}.seconds", f"{elapsed:.1f}"),
        (f"{prefix}.largest_mapped", "; ".join(f"{name} {kb / 1024:.1f} MB" for name, kb in largest)),
    ])


def largest_mapped_files(pid, count):
    """The files whose pages take the most of the process's resident memory,
    from /proc/PID/smaps: [(file name, kB)], largest first."""
    resident = {}
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if fields and "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                name = os.path.basename(fields[5]) if len(fields) >= 6 and fields[5].startswith("/") else None
            elif fields and fields[0] == "Rss:" and name:
                resident[name] = resident.get(name, 0) + int(fields[1])
    return sorted(resident.items(), key=lambda item: -item[1])[:count]


def rss_snapshot(pid, prefix, results):
    try:
        append(results, [(f"{prefix}.rss_mb", f"{status_kb(pid, 'VmRSS') / 1024:.1f}"),
                         (f"{prefix}.hwm_mb", f"{status_kb(pid, 'VmHWM') / 1024:.1f}")])
    except FileNotFoundError:
        pass


def file_state(path):
    try:
        st = os.stat(path)
        return (st.st_mtime_ns, st.st_ino, st.st_size, st.st_ctime_ns)
    except FileNotFoundError:
        return None


def watch_file(path, seconds, prefix, results):
    """Polls every millisecond: a rewrite shows as a new mtime, ctime, inode or size.
    Rewrites closer together than the file system's time stamp granularity count once."""
    last = file_state(path)
    changes = 0
    end = time.monotonic() + float(seconds)
    while time.monotonic() < end:
        time.sleep(0.001)
        now = file_state(path)
        if now != last:
            changes += 1
            last = now
    append(results, [
        (f"{prefix}.status", "ok"),
        (f"{prefix}.changes", changes),
        (f"{prefix}.seconds", seconds),
        (f"{prefix}.per_s", f"{changes / float(seconds):.2f}"),
    ])


def gbench(path, prefix, results):
    """One value per benchmark in microseconds: the median of repetitions where a
    benchmark repeats (the p50 of single calls when it runs one call per repetition),
    else the time per iteration."""
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    pairs = []
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as error:
        append(results, [(f"{prefix}.status", f"failed ({error})")])
        return
    errors = {}
    for bench in data.get("benchmarks", []):
        # "BM_Name/64/iterations:1/repeats:101": the name and its arguments are the key.
        parts = bench.get("run_name", bench["name"]).split("/")
        name = "/".join(p for p in parts if not p.startswith(("iterations:", "repeats:", "min_time:")))
        if bench.get("error_occurred"):
            errors[name] = bench.get("error_message", "error").replace("\n", " ")
            continue
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        value = bench["real_time"] * scale[bench.get("time_unit", "ns")]
        pairs.append((f"{prefix}.{name}.us", f"{value:.4f}"))
    pairs += [(f"{prefix}.{name}.error", text) for name, text in errors.items()]
    append(results, pairs)


def wake_jitter(count, prefix, results):
    """How late this machine wakes a sleeping process: random sleeps of 0 to 100 ms,
    each measured against what was asked. Background for every tail figure."""
    rng = random.Random(7)
    late = []
    for _ in range(int(count)):
        asked = rng.uniform(0.0, 0.1)
        start = time.monotonic()
        time.sleep(asked)
        late.append((time.monotonic() - start - asked) * 1000.0)
    late.sort()
    pick = lambda f: late[min(len(late) - 1, max(0, int(f * len(late) + 0.999999) - 1))]
    append(results, [
        (f"{prefix}.p50_ms", f"{pick(0.5):.3f}"),
        (f"{prefix}.p99_ms", f"{pick(0.99):.3f}"),
        (f"{prefix}.max_ms", f"{late[-1]:.3f}"),
        (f"{prefix}.over_3ms", sum(1 for x in late if x > 3)),
        (f"{prefix}.count", len(late)),
    ])


def load(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def number(values, key):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        return None


def fmt_ms(value):
    if value is None:
        return None
    if value >= 100:
        return f"{value:.0f} ms"
    if value >= 10:
        return f"{value:.1f} ms"
    return f"{value:.3f} ms"


def fmt_us(value):
    if value is None:
        return None
    if value >= 1000:
        return fmt_ms(value / 1000)
    if value >= 10:
        return f"{value:.1f} µs"
    return f"{value:.3f} µs"


class Table:
    def __init__(self, values):
        self.v = values
        self.rows = []
        self.notes = []

    def reason(self, *keys):
        for key in keys:
            if key in self.v:
                return self.v[key]
        return "no result"

    def add(self, figure, agent, reference="—", ratio="—", target="—", met="—"):
        self.rows.append((figure, agent, reference, ratio, target, met))

    def not_measured(self, figure, reason, target):
        self.add(figure, f"not measured: {reason}", "—", "—", target, "not measured")

    def series_ok(self, prefix):
        status = self.v.get(f"{prefix}.status")
        return status in ("ok", "time-limit", "no-answer") and number(self.v, f"{prefix}.answered")

    def ratio_row(self, figure, agent_prefix, ref_prefix, field, limit, higher_is_better=False,
                  skip_key=None, fmt=fmt_ms, target=None):
        if target is None:
            target = f"≥ {limit}× reference" if higher_is_better else f"≤ {limit}× reference"
        if skip_key and skip_key in self.v:
            self.not_measured(figure, self.v[skip_key], target)
            return
        agent = number(self.v, f"{agent_prefix}.{field}") if self.series_ok(agent_prefix) else None
        ref = number(self.v, f"{ref_prefix}.{field}") if self.series_ok(ref_prefix) else None
        if agent is None:
            self.not_measured(figure, self.status_text("the agent", agent_prefix), target)
            return
        if ref is None or ref <= 0:
            self.add(figure, fmt(agent), "not measured: " + self.status_text("the reference", ref_prefix), "—",
                     target, "not measured")
            return
        ratio = agent / ref
        met = ratio >= limit if higher_is_better else ratio <= limit
        self.add(figure, fmt(agent) + self.completeness(agent_prefix), fmt(ref) + self.completeness(ref_prefix),
                 f"{ratio:.2f}×", target, "yes" if met else "no")

    def floor_row(self, figure, target, limit):
        """The check-patient round trip against its floor: the reference
        responder's dense echo plus the direct POST."""
        if "skip.robot" in self.v:
            self.not_measured(figure, self.v["skip.robot"], target)
            return
        check = number(self.v, "agent.check.p50_ms") if self.series_ok("agent.check") else None
        if check is None:
            self.not_measured(figure, self.status_text("the agent", "agent.check"), target)
            return
        echo = number(self.v, "ref.dense.p50_ms") if self.series_ok("ref.dense") else None
        direct = number(self.v, "direct.https.p50_ms") if self.series_ok("direct.https") else None
        if echo is None or direct is None:
            missing = "ref.dense" if echo is None else "direct.https"
            self.add(figure, fmt_ms(check), "not measured: " + self.status_text("the reference", missing), "—",
                     target, "not measured")
            return
        floor = echo + direct
        ratio = check / floor
        self.add(figure, fmt_ms(check) + self.completeness("agent.check"),
                 f"{fmt_ms(floor)} ({fmt_ms(echo)} echo + {fmt_ms(direct)} POST)", f"{ratio:.2f}×", target,
                 "yes" if ratio <= limit else "no")

    def status_text(self, who, prefix):
        status = self.v.get(f"{prefix}.status", "not run")
        api = self.v.get(f"{prefix}.api", "")
        texts = {
            "no-answer": f"{who} did not answer" + (f" on {api}" if api else ""),
            "failed": f"the measuring client failed for {who} (see client.log)",
            "not run": f"{who} was not measured",
        }
        return texts.get(status, f"{who}: {status}")

    def completeness(self, prefix):
        sent = number(self.v, f"{prefix}.sent")
        answered = number(self.v, f"{prefix}.answered")
        ok = number(self.v, f"{prefix}.ok")
        note = ""
        if sent is not None and answered is not None and answered < sent:
            note += f" ({answered:.0f} of {sent:.0f} answered)"
        if answered is not None and ok is not None and ok < answered:
            note += f" ({answered - ok:.0f} answers not OK)"
        return note


def build_table(values):
    t = Table(values)
    v = values

    robot_skip = "skip.robot"
    t.ratio_row("Robot echo round trip p50, dense (N=2000 in 5 turns)", "agent.dense", "ref.dense", "p50_ms", 1.3,
                skip_key=robot_skip)
    t.ratio_row("Robot echo round trip p99, dense (N=2000 in 5 turns)", "agent.dense", "ref.dense", "p99_ms", 2,
                skip_key=robot_skip)
    t.ratio_row("Robot echo round trip p50, robot's pace (N=200 in 5 turns, pauses 0–300 ms)", "agent.paced", "ref.paced",
                "p50_ms", 1.3, skip_key=robot_skip)
    t.ratio_row("Robot echo round trip p99, robot's pace (N=200 in 5 turns, pauses 0–300 ms)", "agent.paced", "ref.paced",
                "p99_ms", 2, skip_key=robot_skip)
    t.ratio_row("Burst of 10,000 echo requests: answers/s (median of 3 turns)", "agent.burst", "ref.burst", "rate", 0.9,
                higher_is_better=True, skip_key=robot_skip, fmt=lambda x: f"{x:,.0f}/s")

    figure = "Burst of 10,000 echo requests: answers lost (3 turns)"
    if robot_skip in v:
        t.not_measured(figure, v[robot_skip], "0")
    else:
        agent_lost = number(v, "agent.burst.lost")
        ref_lost = number(v, "ref.burst.lost")
        if agent_lost is None:
            t.not_measured(figure, "agent " + v.get("agent.burst.status", "not run"), "0")
        else:
            t.add(figure, f"{agent_lost:.0f}", "—" if ref_lost is None else f"{ref_lost:.0f}", "—", "0",
                  "yes" if agent_lost == 0 else "no")

    # The journal's cost: the same agent with its journal on (the rows above) and off.
    t.ratio_row("Journal on vs off: echo round trip p50, dense (N=2000 in 5 turns each)", "agent.dense",
                "nojournal.dense", "p50_ms", 1.1, skip_key=robot_skip, target="≤ 1.1× journal off")
    t.ratio_row("Journal on vs off: burst of 10,000 echo requests, answers/s (median of 3 turns each)", "agent.burst",
                "nojournal.burst", "rate", 1 / 1.1, higher_is_better=True, skip_key=robot_skip,
                fmt=lambda x: f"{x:,.0f}/s", target="≥ 0.91× journal off")
    figure = "Journal bytes per echo (request and answer records, this run's journal)"
    per_echo = number(v, "journal.run.bytes_per_echo")
    if per_echo is None:
        t.not_measured(figure, t.reason(robot_skip, "journal.run.status"), "—")
    else:
        t.add(figure, f"{per_echo:.0f} B", "—", "—", "—", "info")
        t.notes.append(f"The bench's journal held {v.get('journal.run.records', '?')} records of "
                       f"{v.get('journal.run.echoes', '?')} echo requests in {number(v, 'journal.run.bytes') / 1e6:.1f} "
                       f"MB (file and write-ahead log).")
    figure = "Journal: correlation-id lookup with its chain, 1,000,000 records (p50 / max of 200)"
    lookup = number(v, "journal.bench.lookup_p50_ms")
    if lookup is None or v.get("journal.bench.status") != "ok":
        t.not_measured(figure, t.reason("journal.bench.status"), "< 50 ms")
    else:
        worst = number(v, "journal.bench.lookup_max_ms")
        t.add(figure, f"{fmt_ms(lookup)} / {fmt_ms(worst)}", "—", "—", "< 50 ms", "yes" if worst < 50 else "no")
        t.notes.append(f"The million-record journal took {v.get('journal.bench.build_s')} s to write in batches of "
                       f"5,000, {v.get('journal.bench.bytes_per_echo')} bytes per echo; a whole trace by its id took "
                       f"{fmt_ms(number(v, 'journal.bench.trace_p50_ms'))} at p50, "
                       f"{fmt_ms(number(v, 'journal.bench.trace_max_ms'))} at most.")
        prune = number(v, "journal.bench.idle_prune_max_ms")
        if prune is not None:
            t.notes.append(f"A pruning step with nothing to prune, as the writer runs one every minute, took "
                           f"{fmt_ms(prune)} at most on the million-record journal.")

    figure = "HWN check patient round trip p50 (N=200 in 5 turns beside the direct POST)"
    floor_limit = 1.3
    target = f"≤ {floor_limit}× floor (reference echo + direct POST)"
    if "skip.hwn" in v:
        t.not_measured(figure, v["skip.hwn"], target)
    else:
        t.floor_row(figure, target, floor_limit)
        direct = number(v, "direct.https.p50_ms")
        if direct is not None and direct >= 20:
            t.notes.append(f"The direct HTTPS reference takes {direct:.0f} ms on loopback. So long a time is the "
                           f"client's delayed ACK: with Nagle's algorithm on the simulator's socket, the answer's "
                           f"body, written apart from its head, waits for it. The HWN row then compares two such "
                           f"waits and says little about the agent.")
        check = number(v, "agent.check.p50_ms")
        echo = number(v, "agent.dense.p50_ms")
        if direct and check is not None and echo is not None and check > echo:
            t.notes.append(f"The agent's check-patient round trip includes the robot's own MQTT leg, which the direct "
                           f"POST has not: the agent's echo alone takes {fmt_ms(echo)} (dense p50). Without it the "
                           f"HWN part through the agent is about {fmt_ms(check - echo)}, "
                           f"{(check - echo) / direct:.2f}× the direct POST.")
        ref_echo = number(v, "ref.dense.p50_ms")
        if direct and check is not None and ref_echo is not None:
            floor = ref_echo + direct
            t.notes.append(f"The floor of the HWN row is the reference responder's dense echo plus the direct "
                           f"POST: {fmt_ms(ref_echo)} + {fmt_ms(direct)} = "
                           f"{fmt_ms(floor)}, already {floor / direct:.2f}× the direct POST. The agent takes "
                           f"{fmt_ms(check)}, {check / floor:.2f}× that floor.")
        relay_figure = "HWN check patient round trip p50: agent vs the least relay (N=200 each, in the same 5 turns)"
        relay = number(v, "relay.check.p50_ms") if t.series_ok("relay.check") else None
        if check is not None and relay:
            t.add(relay_figure, fmt_ms(check) + t.completeness("agent.check"),
                  fmt_ms(relay) + t.completeness("relay.check"), f"{check / relay:.2f}×", "—", "info")
            if ref_echo is not None and direct:
                relay_ratio = relay / (ref_echo + direct)
                # Whether the floor is within a relay's reach is this run's finding, not a given.
                verdict = (f"Even the least relay misses {floor_limit}× the floor in this run: while HWN answers, "
                           f"the broker and the robot go to sleep, and the two MQTT legs around the call cost more "
                           f"than a dense echo, whose processes never sleep." if relay_ratio > floor_limit else
                           f"The least relay is within {floor_limit}× the floor in this run.")
                t.notes.append(f"The least relay (kemvar_ref_relay: libmosquitto, and inside its message callback "
                               f"the same kept-alive POST as the direct reference, HWN's answer passed on untouched) "
                               f"took {fmt_ms(relay)} in the same turns, {relay_ratio:.2f}× the floor. {verdict}")
        elif "relay.check.status" in v:
            t.not_measured(relay_figure, t.status_text("the least relay", "relay.check"), "—")
        poster_figure = ("HWN check patient: the agent's poster alone vs the direct POST, p50 (N=200 each, in the "
                         "same 5 turns)")
        poster = number(v, "poster.https.p50_ms") if t.series_ok("poster.https") else None
        if direct and poster:
            t.add(poster_figure, fmt_ms(poster) + t.completeness("poster.https"),
                  fmt_ms(direct) + t.completeness("direct.https"), f"{poster / direct:.2f}×", "—", "info")
        elif "poster.https.status" in v:
            t.not_measured(poster_figure, t.status_text("the agent's poster", "poster.https"), "—")
        inside = {}
        for key in ("http_sum", "http_count", "robot_sum", "robot_count"):
            before, after = number(v, f"agent.metrics.before.{key}"), number(v, f"agent.metrics.after.{key}")
            inside[key] = None if before is None or after is None else after - before
        if inside["http_count"] and inside["robot_count"]:
            http_mean = inside["http_sum"] / inside["http_count"] * 1000
            robot_mean = inside["robot_sum"] / inside["robot_count"] * 1000
            t.notes.append(f"Inside the agent, over the check-patient turns (means from its own /metrics): the HWN "
                           f"call took {fmt_ms(http_mean)} from hand-over to the poster until its completion was "
                           f"handled, and {fmt_ms(robot_mean)} from the robot's request received to the answer "
                           f"published; so the agent's own handling added {fmt_ms(max(robot_mean - http_mean, 0))} "
                           f"to the call, and the rest of the round trip is the robot's two MQTT legs.")
        connections = number(v, "direct.https.new_connections")
        if connections is not None:
            t.notes.append(f"Direct HTTPS reference: {connections:.0f} new connection(s) during its "
                           f"{v.get('direct.https.answered', '?')} timed requests (0: the warm-up's connection "
                           f"was kept throughout).")

    figure = "Settings: relayed patient call, pos99 of 99 entries (p50)"
    error = v.get("settings.BM_PosToPoiRelay.error")
    relay = number(v, "settings.BM_PosToPoiRelay.us")
    if error:
        t.not_measured(figure, error, "< 2 ms")
    elif relay is None:
        t.not_measured(figure, t.reason("settings.status"), "< 2 ms")
    else:
        t.add(figure, fmt_us(relay), "—", "—", "< 2 ms", "yes" if relay < 2000 else "no")

    figure = "Settings: file rewrites while idle with the broker down"
    changes = number(v, "rewrites.changes")
    if changes is None:
        t.not_measured(figure, t.reason("skip.rewrites", "rewrites.status"), "< 1/s")
    else:
        per_s = number(v, "rewrites.per_s")
        t.add(figure, f"{changes:.0f} in {v.get('rewrites.seconds')} s ({per_s:.1f}/s)", "—", "—", "< 1/s",
              "yes" if per_s < 1 else "no")

    figure = "Idle CPU, headless agent, 20 s (% of one core)"
    cpu = number(v, "agent.idle.cpu_pct")
    if cpu is None:
        t.not_measured(figure, t.reason("skip.idle", "agent.idle.status"), "< 0.5 %")
    else:
        tick = number(v, "tick.idle.cpu_pct")
        reference = "—" if tick is None else f"{tick:.2f} % (empty 30 ms Qt timer)"
        ratio = f"{cpu / tick:.2f}×" if tick else "—"
        t.add(figure, f"{cpu:.2f} %", reference, ratio, "< 0.5 %", "yes" if cpu < 0.5 else "no")
        note = (f"Idle CPU is counted in clock ticks (utime + stime): one tick over the idle spell is "
                f"{v.get('agent.idle.cpu_resolution_pct', '?')} %.")
        sched = number(v, "agent.idle.sched_cpu_pct")
        switches = number(v, "agent.idle.switches_per_s")
        if sched is not None and switches is not None:
            note += (f" The scheduler's exact run time gives {sched:.2f} %; the agent's threads woke "
                     f"{switches:.0f} times a second.")
        t.notes.append(note)

    figure = "Idle resident memory, headless agent"
    rss = number(v, "agent.idle.rss_mb")
    if rss is None:
        t.not_measured(figure, t.reason("skip.idle", "agent.idle.status"), "≤ 20 MB")
    else:
        ref_rss = number(v, "ref.idle.rss_mb")
        floor_rss = number(v, "floor.idle.rss_mb")
        references = []
        if floor_rss is not None:
            references.append(f"{floor_rss:.1f} MB (its libraries alone, each used once)")
        if ref_rss is not None:
            references.append(f"{ref_rss:.1f} MB (reference responder)")
        t.add(figure, f"{rss:.1f} MB", "; ".join(references) or "—", "—", "≤ 20 MB", "yes" if rss <= 20 else "no")
        if floor_rss is not None:
            t.notes.append(f"The libraries the agent is built on, set up and used once by a program that does "
                           f"nothing else (kemvar_library_floor: Qt's core loop and a local server, one kept-alive "
                           f"HTTPS call through libcurl, libmosquitto subscribed, an SQLite file in WAL mode, "
                           f"jsoncpp, prometheus-cpp), keep {floor_rss:.1f} MB resident when idle; the agent keeps "
                           f"{rss - floor_rss:.1f} MB more.")
        anon = number(v, "agent.idle.rss_anon_mb")
        mapped = number(v, "agent.idle.rss_file_mb")
        if anon is not None and mapped is not None:
            largest = v.get("agent.idle.largest_mapped", "")
            t.notes.append(f"Of the agent's idle resident memory, {anon:.1f} MB is its own (heap, stacks) and "
                           f"{mapped:.1f} MB is mapped files: the program and the shared libraries it loads"
                           + (f"; the largest: {largest}." if largest else "."))
        peak = number(v, "agent.end.hwm_mb")
        if peak is not None:
            t.notes.append(f"Agent peak resident memory over the whole run (burst included): {peak:.1f} MB.")

    figure = "Desktop: longest event-loop stall, 10,000 log lines/s for 10 s"
    stall = number(v, "desktop.max_stall_ms")
    busy_in_stall = number(v, "desktop.stall_busy_ms")
    busy = number(v, "desktop.max_busy_ms")
    target = "window's own work ≤ 100 ms"
    if stall is None or busy is None:
        t.not_measured(figure, t.reason("skip.desktop", "desktop.status"), target)
    else:
        cell = f"{fmt_ms(stall)} (window busy {fmt_ms(busy_in_stall)} of it)"
        if busy > busy_in_stall:
            cell += f"; longest stretch of the window's own work {fmt_ms(busy)}"
        if v.get("desktop.status") != "ok":
            cell += " (lines went missing)"
        t.add(figure, cell, "—", "—", target, "yes" if busy <= 100 and v.get("desktop.status") == "ok" else "no")

    micro = sorted(k for k in v if k.startswith("micro.") and k.endswith(".us"))
    micro += sorted(k for k in v if k.startswith("settings.") and k.endswith(".us")
                    and "BM_PosToPoiRelay" not in k)
    for key in micro:
        name = key.split(".", 1)[1].rsplit(".", 1)[0]
        t.add(f"Micro: {name}", fmt_us(float(v[key])), "—", "—", "—", "info")
    for key in sorted(k for k in v if k.startswith(("micro.", "settings.")) and k.endswith(".error")
                      and "BM_PosToPoiRelay" not in k):
        t.add(f"Micro: {key.split('.')[1]}", f"not measured: {v[key]}", "—", "—", "—", "not measured")
    return t


def table(results, markdown):
    values = load(results)
    t = build_table(values)
    lines = ["| figure | agent | reference | ratio | target | met? |",
             "|---|---:|---:|---:|---|---|"]
    for row in t.rows:
        lines.append("| " + " | ".join(str(cell) for cell in row) + " |")
    header = []
    if "run.date" in values:
        header.append(f"Run {values['run.date']} on commit {values.get('run.commit', '?')}; "
                      f"load average {values.get('run.load', '?')} before, "
                      f"{values.get('run.load_end', '?')} after.")
    late = number(values, "machine.wake.p99_ms")
    if late is not None:
        t.notes.append(f"This machine's own wake-up delay (a plain sleep of 0–100 ms, "
                       f"{values.get('machine.wake.count', '?')} times): p50 "
                       f"{float(values['machine.wake.p50_ms']):.2f} ms, p99 {late:.1f} ms, "
                       f"{values.get('machine.wake.over_3ms', '?')} more than 3 ms late. Tail figures at a "
                       f"robot's pace cannot be better than this, for the agent or the reference.")
    loads = [values.get(k, "").split()[:1] for k in ("run.load", "run.load_end")]
    if any(float(l[0]) > 0.5 for l in loads if l):
        t.notes.append("Other work was running on this machine (load average above 0.5): tail latencies "
                       "(p99) and idle CPU are less trustworthy in this run.")
    text = "\n".join(header + ([""] if header else []) + lines + [""] + [f"- {n}" for n in t.notes]) + "\n"
    print(text, end="")
    with open(markdown, "w", encoding="utf-8") as out:
        out.write("# Latest bench results\n\nWritten by `bench/run`; see bench/README.md for what each row means.\n\n")
        out.write(text)


# System calls a path trace names; others show as their numbers (x86-64).
SYSCALL_NAMES = {0: "read", 1: "write", 7: "poll", 44: "sendto", 45: "recvfrom", 46: "sendmsg", 47: "recvmsg",
                 202: "futex", 232: "epoll_wait", 270: "pselect6", 271: "ppoll", 281: "epoll_pwait"}
PPOLL = 271
# Calls whose descriptor and byte count a path trace shows.
TRANSFER_CALLS = ("read", "write", "sendto", "recvfrom")


def path_step(event, detail):
    """One traced event as a step: (text, whether it is a probed function)."""
    if not event.startswith("raw_syscalls:"):
        return event.split(":", 1)[1].replace("__", "::"), True
    name = SYSCALL_NAMES.get(int(detail.split()[1]), f"syscall {detail.split()[1]}")
    if event.endswith("sys_enter"):
        if name in TRANSFER_CALLS and "(" in detail:
            return f"{name}(fd {int(detail.split('(', 1)[1].split(',', 1)[0], 16)}) starts", False
        return f"{name} starts", False
    if name in TRANSFER_CALLS:
        return f"{name} returns {detail.rsplit('=', 1)[-1].strip()}", False
    return f"{name} returns", False


def path():
    """Reads `perf script -F tid,time,event,trace` of the agent's probed functions and system calls. A wake-up
    runs from the main thread's return from ppoll to its next ppoll; wake-ups are grouped by the first probe
    they reach, and each step that comes in most of a group's wake-ups is shown at the median of its times."""
    events = []
    for line in sys.stdin:
        fields = line.split(None, 3)
        if len(fields) < 3 or not fields[1].endswith(":"):
            continue
        tid, moment, event = int(fields[0]), float(fields[1][:-1]) * 1e6, fields[2].rstrip(":")
        events.append((tid, moment, event, fields[3].strip() if len(fields) > 3 else ""))
    if not events:
        print("path: no events in the trace", file=sys.stderr)
        sys.exit(1)
    # The main thread is the one that probed functions run on (the journal's writer thread can make more
    # system calls than it).
    counts = {}
    for tid, _, event, _ in events:
        if not event.startswith("raw_syscalls:"):
            counts[tid] = counts.get(tid, 0) + 1
    if not counts:
        print("path: no probed function in the trace", file=sys.stderr)
        sys.exit(1)
    main_thread = max(counts, key=counts.get)

    # Each wake-up: its steps as (moment, text), and the first probed function it reaches.
    wakeups, current, first = [], None, None
    for tid, moment, event, detail in events:
        if tid != main_thread:
            continue
        if event.startswith("raw_syscalls:") and int(detail.split()[1]) == PPOLL:
            if event.endswith("sys_enter") and current is not None:
                wakeups.append((first, current))
                current = None
            elif event.endswith("sys_exit"):
                current, first = [(moment, "woken")], None
            continue
        if current is None:
            continue
        step, probed = path_step(event, detail)
        if probed and first is None:
            first = step
        current.append((moment, step))

    groups = {}
    for first, steps in wakeups:
        if first:
            groups.setdefault(first, []).append(steps)
    for first, members in sorted(groups.items(), key=lambda item: -len(item[1])):
        times = {}
        for steps in members:
            start, seen = steps[0][0], {}
            for moment, step in steps:
                seen[step] = seen.get(step, 0) + 1
                key = step if seen[step] == 1 else f"{step} ({seen[step]})"
                times.setdefault(key, []).append(moment - start)
        print(f"\nWake-ups that reach {first} first: {len(members)} (of {len(wakeups)})")
        print("  median µs  step")
        common = [(statistics.median(v), k) for k, v in times.items() if len(v) >= 0.6 * len(members)]
        for moment, step in sorted(common):
            print(f"  {moment:9.1f}  {step}")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, args = argv[1], argv[2:]
    commands = {
        "free-ports": free_ports,
        "record": record,
        "pool": pool,
        "metrics": metrics,
        "proc-usage": proc_usage,
        "rss": rss_snapshot,
        "watch-file": watch_file,
        "journal-size": journal_size,
        "wake-jitter": wake_jitter,
        "gbench": gbench,
        "table": table,
        "path": path,
    }
    if command not in commands:
        print(__doc__, file=sys.stderr)
        return 2
    commands[command](*args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
