#!/usr/bin/env python3
"""prnfleet on the virtual printer LAN: a fleet with faults, and a run killed
in the middle and started again. Runs inside lab/lan/lab.sh (PRNLAB=1)."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
CASE = sys.argv[2]
SOURCE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_CFG = os.path.join(SOURCE, "..", "..", "docs", "examples", "prnflash.cfg")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def make_package(folder, send_timeout_ms):
    os.makedirs(folder)
    with open(EXAMPLE_CFG) as f:
        cfg = f.read()
    # A stalled printer ends its transfer after this, not after 5 minutes.
    cfg = cfg.replace("[Optional]", "[Optional]\nSendTimeout=%d" % send_timeout_ms, 1)
    with open(os.path.join(folder, "prnflash.cfg"), "w") as f:
        f.write(cfg)
    for name, size, seed in (("main-fw.bin", 200000, 1), ("engine-fw.bin", 80000, 2), ("panel-fw.bin", 40960, 3)):
        subprocess.run([os.path.join(BIN, "prnfwgen"), os.path.join(folder, name), str(size), str(seed)],
                       check=True, stdout=subprocess.DEVNULL)


def set_printers(version="01.02.00", new="01.03.00", update_time=1500, rate=0, only=None):
    """Every printer of the lab (or those named in `only`) starts at `version`, takes `new` and reads at `rate` bytes/s."""
    pids = []
    for name in only or os.environ["PRNLAB_NAMES"].split():
        ini = os.path.join(os.environ["PRNLAB_DIR"], name, "printer.ini")
        with open(ini) as f:
            text = f.read()
        lines = [l for l in text.splitlines() if not l.split("=")[0].strip() in ("fw-version", "new-version", "update-time", "rate")]
        head = lines.index(next(l for l in lines if l.startswith("[printer")))
        lines[head + 1:head + 1] = ["fw-version = " + version, "new-version = " + new, "update-time = %d" % update_time, "rate = %d" % rate]
        with open(ini, "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(os.environ["PRNLAB_DIR"], name, "prnsim.pid")) as f:
            pid = int(f.read().strip())
        os.kill(pid, signal.SIGHUP)
        pids.append(pid)
    # prnsim takes a signal and reloads in one turn of its single loop, so a
    # request sent once the signal is no longer pending gets the new values.
    check(wait_until(lambda: not any(hangup_pending(pid) for pid in pids), 10),
          "the printers took their new settings")


def wait_until(condition, seconds, interval=0.02):
    """Polls `condition` until it holds or `seconds` have passed; whether it held."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


def hangup_pending(pid):
    """Whether a SIGHUP sent to the process is still waiting to be taken."""
    with open("/proc/%d/status" % pid) as f:
        masks = [int(line.split()[1], 16) for line in f if line.startswith(("SigPnd:", "ShdPnd:"))]
    return any(mask & (1 << (signal.SIGHUP - 1)) for mask in masks)


def fleet_args(work, *extra):
    return [os.path.join(BIN, "prnfleet"), "--package", os.path.join(work, "pkg"), "--history",
            os.path.join(work, "history.sqlite"), "--json", "--poll-interval", "500", *extra]


def events(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def database(work):
    con = sqlite3.connect(os.path.join(work, "history.sqlite"))
    try:
        check(con.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "database integrity_check")
        return con.execute("SELECT address, outcome, step FROM attempts ORDER BY id").fetchall()
    finally:
        con.close()


def case_faults(work):
    make_package(os.path.join(work, "pkg"), 3000)
    set_printers()
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    started = time.monotonic()
    run = subprocess.run(fleet_args(work, "--parallel", "8", "--restart-timeout", "15"),
                         capture_output=True, text=True, env=env, timeout=240)
    print(run.stdout[-3000:], run.stderr[-2000:], flush=True)
    print("took %.1f s" % (time.monotonic() - started))
    check(run.returncode == 1, "exit code 1 (not all verified), got %d" % run.returncode)
    # Exit code 1 is also a sanitizer's: its report must not be there.
    check("Sanitizer" not in run.stderr and "runtime error:" not in run.stderr, "no sanitizer report")
    ev = events(run.stdout)
    finished = {e["address"]: e["outcome"] for e in ev if e["event"] == "finished"}
    ipv4 = os.environ["PRNLAB_IPV4"].split()
    expected = {ipv4[0]: {"failed-write"}, ipv4[1]: {"failed-write"}, ipv4[2]: {"failed-download-error"},
                ipv4[3]: {"failed-old-version"}, ipv4[4]: {"failed-no-return"}, ipv4[5]: {"failed-not-granted"}}
    for address in ipv4:
        want = expected.get(address, {"verified"})
        check(finished.get(address) in want, "%s ended %s, expected %s" % (address, finished.get(address), want))
    check(len(finished) == 20, "20 printers finished, got %d (each printer once over both families)" % len(finished))
    summary = [e for e in ev if e["event"] == "summary"]
    check(len(summary) == 1 and summary[0]["verified"] == 14 and summary[0]["selected"] == 20
          and not summary[0]["all_verified"], "summary: %s" % summary)
    progress = [e for e in ev if e["event"] == "progress" and e["address"] == ipv4[10]]
    check([e["percent"] for e in progress] == list(range(10, 101, 10)), "progress every 10 %%: %s" % progress)
    rows = database(work)
    check(sorted((r[0], r[1]) for r in rows) == sorted(finished.items()), "database holds the outcomes: %s" % rows)
    # The table for a person says the same.
    listing = subprocess.run([os.path.join(BIN, "prnfleet"), "history", "--history",
                              os.path.join(work, "history.sqlite"), "--json"], capture_output=True, text=True)
    check(listing.returncode == 0 and len(events(listing.stdout)) == 20, "history --json lists 20 attempts")


def case_killed(work):
    make_package(os.path.join(work, "pkg"), 10000)
    # Slow enough to be killed with printers sending, restarting and verified.
    set_printers(update_time=8000)
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    proc = subprocess.Popen(fleet_args(work, "--parallel", "2", "--restart-timeout", "60"), stdout=subprocess.PIPE,
                            text=True, env=env)
    # Killed once a printer is verified and another has just begun its
    # restart (8 s long), so it is still restarting when the kill lands.
    deadline = time.monotonic() + 120
    any_verified = False
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        e = json.loads(line)
        if e["event"] == "finished" and e["outcome"] == "verified":
            any_verified = True
        if any_verified and e["event"] == "step" and e["step"] == "restarting":
            break
    proc.kill()
    proc.wait(timeout=10)
    proc.stdout.close()
    # What the database holds is the truth: the run went on between the last
    # line read and the kill.
    rows = database(work)
    verified = {r[0] for r in rows if r[1] == "verified"}
    left_restarting = {r[0] for r in rows if r[1] == "in-progress" and r[2] in ("restarting", "verifying")}
    check(verified and left_restarting, "killed with a printer verified and one restarting: %s" % rows)
    check(any(r[1] == "in-progress" for r in rows), "open attempts before the rerun: %s" % rows)
    packages_before = {a: received(a) for a in os.environ["PRNLAB_IPV4"].split()}

    rerun = subprocess.run(fleet_args(work, "--parallel", "4", "--restart-timeout", "60"), capture_output=True,
                           text=True, env=env, timeout=240)
    print(rerun.stdout[-3000:], rerun.stderr[-2000:], flush=True)
    check(rerun.returncode == 0, "the rerun verifies the rest: exit %d" % rerun.returncode)
    ev = events(rerun.stdout)
    verdicts = {e["address"]: e["verdict"] for e in ev if e["event"] == "printer"}
    for a in verified:
        check(verdicts.get(a) == "already-verified", "%s skipped as verified, got %s" % (a, verdicts.get(a)))
        check(received(a) == packages_before[a], "%s was not sent to again" % a)
    for a in left_restarting:
        check(verdicts.get(a) == "follow", "%s followed, not sent again, got %s" % (a, verdicts.get(a)))
        check(received(a) == packages_before[a], "%s was not sent to again" % a)
    rows = database(work)
    check(any(r[1] == "interrupted" for r in rows), "interrupted attempts marked: %s" % rows)
    check(not any(r[1] == "in-progress" for r in rows), "no attempt left open: %s" % rows)


def case_cancelled(work):
    """SIGTERM mid-transfer: the run ends soon, as interrupted, and leaves no attempt open."""
    make_package(os.path.join(work, "pkg"), 10000)
    set_printers(rate=60000)  # about 5 s a printer
    names = os.environ["PRNLAB_NAMES"].split()
    targets = os.path.join(work, "targets")
    with open(targets, "w") as f:
        f.write("# the printers by their names in the lab's hosts file\n" + "\n".join(names) + "\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    proc = subprocess.Popen(fleet_args(work, "--targets", targets, "--parallel", "2"), stdout=subprocess.PIPE,
                            text=True, env=env)
    seen = []
    for line in proc.stdout:
        e = json.loads(line)
        seen.append(e)
        if e["event"] == "progress" and e["percent"] >= 20:
            break
    proc.send_signal(signal.SIGTERM)
    sent_at = time.monotonic()
    rest, _ = proc.communicate(timeout=60)
    took = time.monotonic() - sent_at
    seen += events(rest)
    print(rest[-2000:], flush=True)
    check(proc.returncode == 6, "exit code 6 after SIGTERM, got %d" % proc.returncode)
    # The file in flight is finished and followed by the give-up trailer.
    check(took < 20, "ended %.1f s after SIGTERM" % took)
    printers = [e for e in seen if e["event"] == "printer"]
    check(len(printers) == len(names) and all(p["name"].startswith("Lab printer") for p in printers),
          "the named printers were read: %s" % printers)
    finished = [e for e in seen if e["event"] == "finished"]
    check(len(finished) == len(names) and all(e["outcome"] == "interrupted" for e in finished),
          "every printer ended interrupted: %s" % finished)
    rows = database(work)
    check(len(rows) == len(names) and all(r[1] == "interrupted" for r in rows), "database: %s" % rows)


def case_parallel(work):
    """--parallel N has N printers in their turn at once: as many as the fleet has."""
    make_package(os.path.join(work, "pkg"), 10000)
    set_printers(rate=100000)  # about 3 s of data a printer
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    run = subprocess.run(fleet_args(work, "--parallel", "6", *os.environ["PRNLAB_IPV4"].split()),
                         capture_output=True, text=True, env=env, timeout=240)
    check(run.returncode == 0, "all verified: exit %d %s" % (run.returncode, run.stderr[-1000:]))
    in_turn, most = set(), 0
    for e in events(run.stdout):
        if e["event"] == "step" and e["step"] == "readiness":
            in_turn.add(e["address"])
        elif (e["event"] == "step" and e["step"] == "restarting") or e["event"] == "finished":
            in_turn.discard(e["address"])
        most = max(most, len(in_turn))
    check(most == 6, "6 printers in their turn at once, at most %d were" % most)


def case_shared(work):
    """Three printers reporting one physical address, named as targets: each is a printer of its own."""
    make_package(os.path.join(work, "pkg"), 10000)
    set_printers()
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    ipv4, ipv6 = os.environ["PRNLAB_IPV4"].split(), os.environ["PRNLAB_IPV6"].split()
    names = os.environ["PRNLAB_NAMES"].split()
    shared = ipv4[:3]
    targets = os.path.join(work, "targets")
    with open(targets, "w") as f:
        f.write("# one physical address\n" + "\n".join(shared) + "\n")

    def fleet(*extra):
        run = subprocess.run(fleet_args(work, *extra), capture_output=True, text=True, env=env, timeout=240)
        print(run.stdout[-3000:], run.stderr[-2000:], flush=True)
        return run, events(run.stdout)

    def plan(ev):
        return {e["address"]: e for e in ev if e["event"] == "printer"}

    # The plan: each of the three its own printer, marked, to be updated; the
    # family's status word and what it means for the update.
    run, ev = fleet("--targets", targets, "--dry-run")
    printers = plan(ev)
    check(run.returncode == 0 and sorted(printers) == sorted(shared), "three printers in the plan: %s" % list(printers))
    for address, p in printers.items():
        others = sorted(a for a in shared if a != address)
        check(p["verdict"] == "update", "%s to be updated: %s" % (address, p))
        check(sorted(p["shares_physical_address_with"]) == others, "%s marked as sharing with %s: %s" % (address, others, p))
        check(p["status"] == "Not complete" and p["readiness"] == "ready", "%s status word and readiness: %s" % (address, p))
    table = subprocess.run([a for a in fleet_args(work, "--targets", targets, "--dry-run") if a != "--json"],
                           capture_output=True, text=True, env=env, timeout=120)
    check(table.stdout.count("shares its physical address 02:78:00:00:00:99 with") == 3
          and table.stdout.count("Not complete   ready") == 3, "the table marks the three:\n" + table.stdout)

    # Discovery sees them over both families: the IPv4 rows stay three
    # printers, their IPv6 rows are held back; the fourth is one printer.
    run, ev = fleet("--dry-run")
    printers = plan(ev)
    for address in shared:
        check(printers.get(address, {}).get("verdict") == "update", "discovered %s to be updated: %s" % (address, printers.get(address)))
    held = [p for a, p in printers.items() if any(a.split("%")[0] == v for v in ipv6[:3])]
    check(len(held) == 3 and all(p["verdict"] == "ambiguous" for p in held), "IPv6 rows held back: %s" % held)
    check(printers.get(ipv4[3], {}).get("other_address", "").split("%")[0] == ipv6[3]
          and not printers[ipv4[3]]["shares_physical_address_with"], "the fourth is one printer: %s" % printers.get(ipv4[3]))

    # The run: all three updated and verified, each recorded by its address.
    run, ev = fleet("--targets", targets)
    finished = {e["address"]: e["outcome"] for e in ev if e["event"] == "finished"}
    check(run.returncode == 0 and finished == {a: "verified" for a in shared}, "all three verified: %s" % finished)
    con = sqlite3.connect(os.path.join(work, "history.sqlite"))
    keys = sorted(r[0] for r in con.execute("SELECT printer_key FROM attempts"))
    con.close()
    check(keys == sorted(shared), "recorded by address: %s" % keys)

    # The printer outranks the history: one reset to its old version is
    # selected again, and the plan says why; the others stay verified.
    # (A reload changes only what changed in the file, so another old version.)
    set_printers(version="01.01.00", only=names[:1])
    run, ev = fleet("--targets", targets)
    printers = plan(ev)
    again = printers.get(shared[0], {})
    check(again.get("verdict") == "update" and "verified at" in again.get("why", "")
          and "reports 01.01.00 now" in again.get("why", ""), "reset printer selected again: %s" % again)
    for address in shared[1:]:
        check(printers.get(address, {}).get("verdict") == "already-verified", "%s skipped: %s" % (address, printers.get(address)))
    finished = {e["address"]: e["outcome"] for e in ev if e["event"] == "finished"}
    check(run.returncode == 0 and finished == {shared[0]: "verified"}, "the reset printer verified again: %s" % finished)

    # Targets are exact: no discovery for a list that names nothing, and an
    # address that is none is bad usage; a pipe is read to its end.
    empty = os.path.join(work, "empty")
    with open(empty, "w") as f:
        f.write("# nothing yet\n")
    for extra, says in ((["--targets", empty], empty), (["999.1.1.1"], "target argument 1"),
                        (["::1::2/s3cret"], "::1::2/***")):
        run, ev = fleet("--dry-run", *extra)
        check(run.returncode == 2 and not plan(ev) and says in run.stderr and "s3cret" not in run.stderr,
              "%s refused as bad usage: %d %s" % (extra, run.returncode, run.stderr))
    script = " ".join("'%s'" % a for a in fleet_args(work, "--dry-run")) + " --targets <(sleep 0.3; cat '%s')" % targets
    run = subprocess.run(["bash", "-c", script], capture_output=True, text=True, env=env, timeout=120)
    check(run.returncode == 0 and sorted(plan(events(run.stdout))) == sorted(shared),
          "--targets <(command) read: %d %s" % (run.returncode, run.stderr))


def case_changed(work):
    """main-fw.bin changed in the folder while the first of two printers is sent
    the package (--parallel 1): the second receives the bytes that were checked."""
    pkg = os.path.join(work, "pkg")
    make_package(pkg, 10000)
    cfg = os.path.join(pkg, "prnflash.cfg")
    subprocess.run([os.path.join(BIN, "prncfg"), "sha256", cfg, cfg], check=True, stdout=subprocess.DEVNULL)
    main = os.path.join(pkg, "main-fw.bin")
    with open(main, "rb") as f:
        original = f.read()
    set_printers(rate=60000)  # about 5 s of data a printer
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    first, second = os.environ["PRNLAB_IPV4"].split()[:2]
    proc = subprocess.Popen(fleet_args(work, "--parallel", "1", first, second), stdout=subprocess.PIPE,
                            text=True, env=env)
    seen = []
    for line in proc.stdout:
        seen.append(json.loads(line))
        if seen[-1]["event"] == "progress":
            break
    time.sleep(2)
    # A valid image of the same length, so only its bytes tell it apart.
    subprocess.run([os.path.join(BIN, "prnfwgen"), main, str(len(original)), "99"], check=True,
                   stdout=subprocess.DEVNULL)
    with open(main, "rb") as f:
        check(f.read() != original, "main-fw.bin was changed")
    rest, _ = proc.communicate(timeout=180)
    seen += events(rest)
    print(rest[-2000:], flush=True)
    check(proc.returncode == 0, "both verified: exit %d" % proc.returncode)
    starts = [e["address"] for e in seen if e["event"] == "step" and e["step"] == "sending"]
    check(starts and starts[0] == first, "the first printer was sending when the file changed: %s" % starts)
    for address in (first, second):
        got = printer_file(address, 0)
        check(got == original, "%s received main-fw.bin as checked (%d bytes, %s)"
              % (address, len(got), "same" if got == original else "different"))


def printer_file(address, index):
    """The bytes of the index-th file a printer recorded."""
    name = os.environ["PRNLAB_NAMES"].split()[os.environ["PRNLAB_IPV4"].split().index(address)]
    try:
        with open(os.path.join(os.environ["PRNLAB_DIR"], name, "files", "%d.bin" % index), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def received(address):
    """Connections a printer took: each file of a package opens one."""
    index = os.environ["PRNLAB_IPV4"].split().index(address)
    name = os.environ["PRNLAB_NAMES"].split()[index]
    try:
        with open(os.path.join(os.environ["PRNLAB_DIR"], name, "received.log")) as f:
            return sum(1 for line in f if line.startswith("open "))
    except FileNotFoundError:
        return 0


def main():
    if os.environ.get("PRNLAB") != "1":
        print("run inside lab/lan/lab.sh", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="fleet-")
    try:
        {"faults": case_faults, "killed": case_killed, "cancelled": case_cancelled,
         "parallel": case_parallel, "shared": case_shared, "changed": case_changed}[CASE](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
