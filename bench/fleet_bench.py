#!/usr/bin/env python3
"""prnfleet on the virtual printer LAN (run inside lab/lan/lab.sh, PRNLAB=1).

  fleet_bench.py BIN speed RESULTS   20 printers at 200 KB/s, a 3 MB package:
                                     one printer alone against the fleet of 20
                                     (--parallel 20), rounds alternating, and
                                     prnfleet's peak memory for 1, 5 and 20
  fleet_bench.py BIN scale RESULTS   250 printers: 20 discovery dry runs, then
                                     a fleet run at --parallel 32

Every figure line also goes to RESULTS (appended), which bench/fleet.sh prints
as the closing table. Exit code 1 when a target was missed, 2 when the bench
itself could not run; a prnfleet run that does not end in time is killed and
counted as a miss."""
import json
import re
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else ""
PART = sys.argv[2] if len(sys.argv) > 2 else ""
RESULTS = sys.argv[3] if len(sys.argv) > 3 else os.devnull
SOURCE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_CFG = os.path.join(SOURCE, "..", "docs", "examples", "prnflash.cfg")

# What the runs use (reported with the figures; prnfleet's defaults stay as they are).
RATE = 200000  # bytes a second, as a real printer reads
UPDATE_MS = 2000  # the printers' restart
SPEED_POLL_MS = 250  # a look at a restarting printer every 250 ms instead of 3 s
SCALE_POLL_MS = 1000
RESTART_TIMEOUT_S = 120
ROUNDS = int(os.environ.get("FLEET_ROUNDS", "3"))
DISCOVERY_RUNS = int(os.environ.get("FLEET_DISCOVERY_RUNS", "20"))

missed = []


def out(line=""):
    print(line, flush=True)


def figure(line):
    """A line of the closing table."""
    out(line)
    with open(RESULTS, "a") as f:
        f.write(line + "\n")


def target(ok, what):
    figure("  %-8s %s" % ("met" if ok else "NOT MET", what))
    if not ok:
        missed.append(what)


def make_package(folder, sizes):
    os.makedirs(folder)
    shutil.copy(EXAMPLE_CFG, os.path.join(folder, "prnflash.cfg"))
    for (name, size), seed in zip(zip(("main-fw.bin", "engine-fw.bin", "panel-fw.bin"), sizes), (1, 2, 3)):
        subprocess.run([os.path.join(BIN, "prnfwgen"), os.path.join(folder, name), str(size), str(seed)],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
    return folder


class Lab:
    """The lab's printers, reset between runs through their printer.ini and SIGHUP."""

    def __init__(self):
        self.names = os.environ["PRNLAB_NAMES"].split()
        self.ipv4 = os.environ["PRNLAB_IPV4"].split()
        self.dir = os.environ["PRNLAB_DIR"]
        self.generation = 0

    def _path(self, name, *parts):
        return os.path.join(self.dir, name, *parts)

    def _reloads(self, name):
        try:
            with open(self._path(name, "received.log")) as f:
                return sum(1 for line in f if line.startswith("reload "))
        except FileNotFoundError:
            return 0

    def reset(self, rate, update_ms):
        """Every printer back at an old version (a new one each time, so the
        reload takes it over), taking 01.03.00, the package's version."""
        self.generation += 1
        keys = {"fw-version": "01.02.%02d" % (self.generation % 100), "new-version": "01.03.00",
                "update-time": str(update_ms), "rate": str(rate)}
        before = {}
        for name in self.names:
            before[name] = self._reloads(name)
            ini = self._path(name, "printer.ini")
            with open(ini) as f:
                lines = [l for l in f.read().splitlines() if l.split("=")[0].strip() not in keys]
            head = next(i for i, l in enumerate(lines) if l.startswith("[printer"))
            lines[head + 1:head + 1] = ["%s = %s" % kv for kv in keys.items()]
            with open(ini, "w") as f:
                f.write("\n".join(lines) + "\n")
            with open(self._path(name, "prnsim.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGHUP)
        deadline = time.monotonic() + 20
        waiting = set(self.names)
        while waiting and time.monotonic() < deadline:
            waiting = {n for n in waiting if self._reloads(n) <= before[n]}
            if waiting:
                time.sleep(0.05)
        if waiting:
            raise RuntimeError("printers did not reload: %s" % sorted(waiting)[:10])

    def forget_files(self):
        """The recorded firmware files (the lab's tmpfs is memory)."""
        for name in self.names:
            shutil.rmtree(self._path(name, "files"), ignore_errors=True)


class Run:
    def __init__(self, code, seconds, rss_kib, events, stderr):
        self.code, self.seconds, self.rss_kib, self.events, self.stderr = code, seconds, rss_kib, events, stderr

    def of(self, kind):
        return [e for e in self.events if e.get("event") == kind]

    def summary(self):
        s = self.of("summary")
        return s[-1] if s else {}

    def most_sending(self):
        """The most printers in their turn at once (from readiness until
        restarting or finished), from the order of the events."""
        turn, most = set(), 0
        for e in self.events:
            if e.get("event") == "step" and e.get("step") == "readiness":
                turn.add(e.get("address"))
                most = max(most, len(turn))
            elif (e.get("event") == "step" and e.get("step") == "restarting") or e.get("event") == "finished":
                turn.discard(e.get("address"))
        return most


def prnfleet(work, args, timeout):
    """One prnfleet run with its own history; wall time and peak resident
    memory (getrusage of the child, in KiB)."""
    run_dir = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(run_dir, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    cmd = [os.path.join(BIN, "prnfleet"), "--history", os.path.join(run_dir, "history.sqlite"), "--json", *args]
    with open(os.path.join(run_dir, "out"), "w+") as stdout, open(os.path.join(run_dir, "err"), "w+") as stderr:
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=stdout, stderr=stderr, env=env)
        deadline = started + timeout
        status = None
        while status is None:
            pid, wstatus, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                status, rss = wstatus, usage.ru_maxrss
                break
            if time.monotonic() > deadline:
                out("prnfleet did not end within %d s, killed: %s" % (timeout, " ".join(cmd)))
                os.kill(proc.pid, signal.SIGKILL)
                _, wstatus, usage = os.wait4(proc.pid, 0)
                status, rss = wstatus, usage.ru_maxrss
                break
            time.sleep(0.02)
        seconds = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here; keeps Popen from waiting again
        stdout.seek(0)
        stderr.seek(0)
        events = []
        for line in stdout:
            try:
                events.append(json.loads(line))
            except ValueError:
                events.append({"event": "unparsed", "text": line})
        err = stderr.read()
    shutil.rmtree(run_dir, ignore_errors=True)
    return Run(proc.returncode, seconds, rss, events, err)


def verified(run):
    return sum(1 for e in run.of("finished") if e.get("outcome") == "verified")


def describe_failure(run, n):
    s = run.summary()
    bad = [e for e in run.of("finished") if e.get("outcome") != "verified"]
    return "exit %d, %d of %d verified, summary %s, not verified: %s %s" % (
        run.code, verified(run), n, json.dumps(s), json.dumps(bad[:5]), run.stderr[-500:])


def part_speed(work):
    lab = Lab()
    n = len(lab.ipv4)
    pkg = make_package(os.path.join(work, "pkg"), (2000000, 700000, 300000))
    common = ["--package", pkg, "--parallel", "20", "--poll-interval", str(SPEED_POLL_MS),
              "--restart-timeout", str(RESTART_TIMEOUT_S)]
    figure("fleet speed: %d printers at %d B/s, update-time %d ms, package 3,000,000 bytes (3 files), "
           "--parallel 20 --poll-interval %d, printers named as arguments, %d rounds alternating"
           % (n, RATE, UPDATE_MS, SPEED_POLL_MS, ROUNDS))
    times = {1: [], 5: [], n: []}
    inner = {1: [], 5: [], n: []}
    rss = {1: [], 5: [], n: []}
    most = {1: [], 5: [], n: []}
    for r in range(ROUNDS):
        sizes = [1, n, 5] if r % 2 == 0 else [n, 1, 5]
        for size in sizes:
            lab.reset(RATE, UPDATE_MS)
            # The lone printer changes each round; the fleet always holds it.
            chosen = [lab.ipv4[(r + k) % n] for k in range(size)]
            run = prnfleet(work, common + chosen, timeout=600)
            lab.forget_files()
            ok = run.code == 0 and verified(run) == size
            out("  round %d: %2d printer(s) %6.2f s (prnfleet's own %.2f s), at most %2d in their turn at once, "
                "peak RSS %.1f MiB, %d verified%s"
                % (r + 1, size, run.seconds, run.summary().get("elapsed_ms", 0) / 1000.0, run.most_sending(),
                   run.rss_kib / 1024.0, verified(run), "" if ok else " -- " + describe_failure(run, size)))
            most[size].append(run.most_sending())
            if not ok:
                missed.append("round %d, %d printers: not all verified" % (r + 1, size))
            times[size].append(run.seconds)
            inner[size].append(run.summary().get("elapsed_ms", 0) / 1000.0)
            rss[size].append(run.rss_kib)
    one, fleet = statistics.median(times[1]), statistics.median(times[n])
    figure("  one printer alone      %7.2f s  (median; runs %s)" % (one, " ".join("%.2f" % t for t in times[1])))
    figure("  fleet of %-3d           %7.2f s  (median; runs %s)" % (n, fleet, " ".join("%.2f" % t for t in times[n])))
    figure("  fleet of 5             %7.2f s  (median)" % statistics.median(times[5]))
    figure("  prnfleet's own elapsed: alone %.2f s, fleet %.2f s (median of its summary's elapsed_ms)"
           % (statistics.median(inner[1]), statistics.median(inner[n])))
    # The rest of a printer's turn is the turn's own error watch after the
    # data (about 13 s, as for one printer with prnflash /n) and the restart.
    figure("  the data alone at %d B/s: %.2f s; restart %d ms" % (RATE, 3000000 / RATE, UPDATE_MS))
    figure("  most printers in their turn at once: %s of 5, %s of %d (--parallel 20)"
           % ("/".join(map(str, most[5])), "/".join(map(str, most[n])), n))
    ratio = fleet / one
    target(ratio <= 1.2, "ratio fleet/alone %.3f (target <= 1.2)" % ratio)
    peaks = {size: max(v) / 1024.0 for size, v in rss.items()}
    figure("  prnfleet peak RSS (max over rounds): 1 printer %.1f MiB, 5 printers %.1f MiB, %d printers %.1f MiB"
           % (peaks[1], peaks[5], n, peaks[n]))
    target(max(peaks.values()) <= 32, "peak RSS at most 32 MiB (highest %.1f MiB)" % max(peaks.values()))
    growth = peaks[n] - peaks[1]
    # Flat: twenty printers may add their threads' stacks and buffers, not a package each.
    target(growth <= 4, "flat in printers: %d printers use %.1f MiB more than 1 (allowed 4 MiB; the package is 2.9 MiB)"
           % (n, growth))


def host(address):
    """The host number of a LAN address (10.78.0.h or fe80::78:h), else None."""
    m = re.fullmatch(r"10\.78\.0\.(\d+)|fe80::78:(\d+)(%.*)?", address or "")
    return int(m.group(1) or m.group(2)) if m else None


def part_scale(work):
    lab = Lab()
    n = len(lab.ipv4)
    pkg = make_package(os.path.join(work, "pkg"), (100000, 40000, 20000))
    figure("fleet scale: %d printers on the LAN" % n)
    # Discovery: both families, each printer once (its IPv6 address joined to its IPv4 one).
    counts = []
    for r in range(DISCOVERY_RUNS):
        run = prnfleet(work, ["--package", pkg, "--dry-run"], timeout=120)
        printers = run.of("printer")
        # A printer is its host number on the LAN, whichever family named it.
        hosts = [{host(e.get("address")), host(e.get("other_address"))} - {None} for e in printers]
        distinct = set().union(*hosts) if hosts else set()
        twice = len(printers) - len({min(h) for h in hosts if h})
        joined = sum(1 for h, e in zip(hosts, printers) if len(h) == 1 and e.get("other_address"))
        ipv4 = sum(1 for e in printers if str(e.get("address", "")).startswith("10.78.")
                   or str(e.get("other_address", "")).startswith("10.78."))
        counts.append(len(distinct))
        out("  discovery run %2d: %3d printer events, %3d distinct printers of %d, %d listed twice, %3d seen over "
            "both families (joined), %3d with an IPv4 address, %.2f s, exit %d"
            % (r + 1, len(printers), len(distinct), n, twice, joined, ipv4, run.seconds, run.code))
        if run.code != 0 or len(distinct) != n or twice or joined != n or len(printers) != n:
            missed.append("discovery run %d: %d events, %d distinct, %d twice, %d joined, exit %d"
                          % (r + 1, len(printers), len(distinct), twice, joined, run.code))
    full = sum(1 for c in counts if c == n)
    figure("  discovery (prnfleet --dry-run --json, %d runs): %d runs listed %d of %d; distinct printers per run "
           "fewest %d, most %d" % (DISCOVERY_RUNS, full, n, n, min(counts), max(counts)))
    target(full == DISCOVERY_RUNS and not any(m.startswith("discovery") for m in missed),
           "discovery lists %d of %d, each printer once, both families joined, in each of %d runs" % (n, n, DISCOVERY_RUNS))

    # The fleet: every printer named in a targets file (discovery is not what is measured here).
    lab.reset(0, UPDATE_MS)
    targets = os.path.join(work, "targets")
    with open(targets, "w") as f:
        f.write("\n".join(lab.ipv4) + "\n")
    run = prnfleet(work, ["--package", pkg, "--targets", targets, "--parallel", "32", "--poll-interval",
                          str(SCALE_POLL_MS), "--restart-timeout", str(RESTART_TIMEOUT_S)], timeout=1200)
    lab.forget_files()
    v = verified(run)
    figure("  fleet --parallel 32 --poll-interval %d, package 160,000 bytes, rate 0, update-time %d ms: "
           "%d of %d verified in %.1f s (prnfleet's own %.1f s), exit %d, peak RSS %.1f MiB"
           % (SCALE_POLL_MS, UPDATE_MS, v, n, run.seconds, run.summary().get("elapsed_ms", 0) / 1000.0, run.code,
              run.rss_kib / 1024.0))
    figure("  most printers in their turn at once: %d (--parallel 32)" % run.most_sending())
    if v != n or run.code != 0:
        out("  " + describe_failure(run, n))
    target(v == n and run.code == 0, "fleet at --parallel 32 verifies %d of %d" % (v, n))


def main():
    if os.environ.get("PRNLAB") != "1" or PART not in ("speed", "scale"):
        print("usage: fleet_bench.py BIN speed|scale [RESULTS], inside lab/lan/lab.sh", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="fleet-bench-")
    try:
        {"speed": part_speed, "scale": part_scale}[PART](work)
    except (OSError, RuntimeError, subprocess.SubprocessError) as e:
        print("fleet_bench.py: %s" % e, file=sys.stderr)
        return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
