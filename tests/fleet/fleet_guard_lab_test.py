#!/usr/bin/env python3
"""What keeps a fleet run whole on the virtual printer LAN: a second run, a
history that cannot be written, an output that goes away. Runs inside
lab/lan/lab.sh (PRNLAB=1), each case in a mount namespace of its own whose
/run/lock and scratch file systems are private tmpfs mounts."""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time

import fleet_lab_test as lab

BIN = lab.BIN
CASE = lab.CASE
check = lab.check


MOUNTS = []


def mount_tmpfs(where, options):
    os.makedirs(where, exist_ok=True)
    subprocess.run(["mount", "-n", "-t", "tmpfs", "-o", options, "prnflash-test", where], check=True)
    MOUNTS.append(where)


def printers():
    return os.environ["PRNLAB_IPV4"].split()


def log_of(address):
    name = os.environ["PRNLAB_NAMES"].split()[printers().index(address)]
    try:
        with open(os.path.join(os.environ["PRNLAB_DIR"], name, "received.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def opens(address):
    return sum(1 for l in log_of(address) if l.startswith("open "))


def whole_package(address, files=3):
    """One stream of the whole package: `files` connections, the trailers of a
    package that goes on and then ends, and the printer's update."""
    log = log_of(address)
    trailers = [l.split("trailer=")[1].split()[0] for l in log if l.startswith("file ")]
    return (opens(address) == files
            and trailers == ["AA5555AA"] * (files - 1) + ["00000000"]
            and any(l.startswith("update start") for l in log)), log


def user_env(work, who):
    """Another session of another user, as far as the environment goes."""
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, who, "run"), HOME=os.path.join(work, who, "home"))
    env.pop("XDG_STATE_HOME", None)
    for folder in (env["XDG_RUNTIME_DIR"], env["HOME"]):
        os.makedirs(folder, mode=0o700)
    return env


def start_fleet(work, env, history, *targets, extra=()):
    return subprocess.Popen([os.path.join(BIN, "prnfleet"), "--package", os.path.join(work, "pkg"), "--history",
                             history, "--json", "--poll-interval", "500", "--parallel", "1", *extra, *targets],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def wait_for_event(proc, event, seen, step=None):
    """Reads the run's events until one is `event` (a printer reaching `step`)."""
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            return False
        e = json.loads(line)
        seen.append(e)
        if e["event"] == event and (step is None or e["step"] == step):
            return True
    return False


def wait_for_step(proc, step, seen):
    return wait_for_event(proc, "step", seen, step)


def rows(history):
    con = sqlite3.connect("file:%s?mode=ro" % history, uri=True)
    try:
        return con.execute("SELECT address, outcome, step FROM attempts ORDER BY id").fetchall()
    finally:
        con.close()


def second_run(work, fallback):
    """A second run beside the first, from another session (other XDG_RUNTIME_DIR
    and HOME), on one printer and one database, is refused before it sends."""
    lab.make_package(os.path.join(work, "pkg"), 10000)
    lab.set_printers(rate=60000)  # about 5 s of data
    if fallback:
        # No /run/lock/prnflash, and none can be made.
        mount_tmpfs("/run/lock", "mode=1777,size=64k,ro")
    else:
        mount_tmpfs("/run/lock", "mode=1777,size=1m")
    target = printers()[0]
    history = os.path.join(work, "history.sqlite")
    first = start_fleet(work, user_env(work, "first"), history, target)
    seen = []
    check(wait_for_step(first, "sending", seen), "the first run is sending: %s" % seen)
    second = start_fleet(work, user_env(work, "second"), history, target)
    out, err = second.communicate(timeout=60)
    if not fallback:
        held = os.listdir("/run/lock/prnflash") if os.path.isdir("/run/lock/prnflash") else []
        check(any(n.startswith("XX_FWDL_") for n in held), "the family's lock is in /run/lock/prnflash: %s" % held)
    rest, first_err = first.communicate(timeout=120)
    print("second:", second.returncode, out[-1000:], err[-1000:], "first:", first.returncode, first_err[-1000:],
          flush=True)
    if fallback:
        # The per-user locks do not meet; the database's own lock does.
        check(second.returncode == 5, "the second run is refused by the database's lock: exit %d" % second.returncode)
        check(history in err and "in use" in err, "the refusal names the database: %s" % err)
        for text in (first_err, err):
            check("/run/lock/prnflash" in text and "this user's only" in text, "the fallback is said: %s" % text)
    else:
        check(second.returncode == 4, "the second run is refused by the family's lock: exit %d" % second.returncode)
        check("another update of this printer family" in err, "the refusal says why: %s" % err)
    check(out == "", "the refused run said nothing on stdout: %s" % out)
    check(first.returncode == 0, "the first run verified its printer: exit %d" % first.returncode)
    check(rows(history) == [(target, "verified", "done")], "the first run's record is whole: %s" % rows(history))
    whole, log = whole_package(target)
    check(whole, "the printer received one stream, the whole package: %s" % log)


def case_second_run(work):
    second_run(work, fallback=False)


def case_second_run_fallback(work):
    second_run(work, fallback=True)


def fill(folder, leave):
    """Fills the file system of `folder` but for about `leave` bytes."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    os.truncate(filler, max(0, os.path.getsize(filler) - leave))


def damage_index(history):
    con = sqlite3.connect("file:%s?mode=ro" % history, uri=True)
    page_size = con.execute("PRAGMA page_size").fetchone()[0]
    root = con.execute("SELECT rootpage FROM sqlite_master WHERE name = 'attempts_by_printer'").fetchone()[0]
    con.close()
    with open(history, "r+b") as f:
        f.seek((root - 1) * page_size)
        f.write(b"\xff" * page_size)


def case_history_fails(work):
    """A history that cannot be written stops the run: no printer is started
    after the failure, a stream under way ends whole, exit 5 with the reason."""
    lab.make_package(os.path.join(work, "pkg"), 10000)
    lab.set_printers(rate=100000)  # about 3 s of data
    mount_tmpfs("/run/lock", "mode=1777,size=1m")
    p = printers()
    env = user_env(work, "admin")
    cases = [
        # name, printer updated before the fault (or none), printers of the failing run, what stderr says
        ("full", p[0], [p[1]], "full"),
        ("damaged", p[2], [p[3]], "malformed"),
        ("locked", None, [p[4], p[5]], "locked"),
    ]
    for name, before, targets, says in cases:
        folder = os.path.join(work, name)
        if name == "full":
            mount_tmpfs(folder, "size=2m")
        else:
            os.makedirs(folder)
        history = os.path.join(folder, "history.sqlite")
        if before:
            run = start_fleet(work, env, history, before)
            _, err = run.communicate(timeout=120)
            check(run.returncode == 0, "%s: the run before the fault verified %s: %d %s" % (name, before,
                                                                                          run.returncode, err))
        if name == "full":
            fill(folder, 36 * 1024)  # room for SQLite's shared index, not for an attempt
        elif name == "damaged":
            damage_index(history)
        run = start_fleet(work, env, history, *targets)
        if name == "locked":
            # Another process takes the write lock as the first printer starts
            # sending, and holds it until the run has given up waiting for it.
            seen = []
            check(wait_for_step(run, "sending", seen), "locked: the first printer is sending: %s" % seen)
            holder = sqlite3.connect(history, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            check(wait_for_event(run, "warning", seen), "locked: the run says the history failed: %s" % seen)
            holder.execute("ROLLBACK")
            holder.close()
        out, err = run.communicate(timeout=180)
        print(name, run.returncode, out[-1500:], err[-1500:], flush=True)
        check(run.returncode == 5, "%s: exit 5, got %d" % (name, run.returncode))
        check(says in err and "history cannot be written" in err, "%s: the reason is given: %s" % (name, err))
        if name == "locked":
            whole, log = whole_package(targets[0])
            check(whole, "locked: the stream under way ended whole: %s" % log)
            check(opens(targets[1]) == 0, "locked: no printer started after the failure: %s" % log_of(targets[1]))
        else:
            check(opens(targets[0]) == 0, "%s: nothing was sent: %s" % (name, log_of(targets[0])))
        if name == "full":
            os.remove(os.path.join(folder, "filler"))
            check(rows(history)[0] == (before, "verified", "done"), "full: the earlier record is whole: %s"
                  % rows(history))


def case_lost_output(work):
    """The reader of the output goes away mid-transfer: the run goes on to its end."""
    lab.make_package(os.path.join(work, "pkg"), 10000)
    lab.set_printers(rate=100000)
    mount_tmpfs("/run/lock", "mode=1777,size=1m")
    p = printers()
    env = user_env(work, "admin")
    history = os.path.join(work, "history.sqlite")
    # prnfleet --json | head -3
    run = start_fleet(work, env, history, p[0])
    for _ in range(3):
        run.stdout.readline()
    run.stdout.close()
    run.wait(timeout=120)
    err = run.stderr.read()
    check(run.returncode == 0, "prnfleet | head -3: the run ended verified, exit %d %s" % (run.returncode, err))
    whole, log = whole_package(p[0])
    check(whole, "prnfleet | head -3: the printer got the whole package: %s" % log)
    check(rows(history) == [(p[0], "verified", "done")], "the attempt ended verified: %s" % rows(history))
    # prnflash /n ADDRESS 2>&1 | head -1: its lines are on stderr
    read, write = os.pipe()
    flash = subprocess.Popen([os.path.join(BIN, "prnflash"), "--package", os.path.join(work, "pkg"), "/n", p[1]],
                             stdout=write, stderr=write, env=env)
    os.close(write)
    with os.fdopen(read) as lines:
        first = lines.readline()
    flash.wait(timeout=120)
    check(flash.returncode == 0, "prnflash | head -1: exit %d after %r" % (flash.returncode, first))
    whole, log = whole_package(p[1])
    check(whole, "prnflash | head -1: the printer got the whole package: %s" % log)


def main():
    if os.environ.get("PRNLAB") != "1":
        print("run inside lab/lan/lab.sh", file=sys.stderr)
        return 2
    # Mounts made here stay in a namespace of this test's own.
    if os.environ.get("_FLEET_GUARD_NS") != "1":
        os.environ["_FLEET_GUARD_NS"] = "1"
        return subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable, *sys.argv])
    work = tempfile.mkdtemp(prefix="fleet-guard-")
    try:
        {"second_run": case_second_run, "second_run_fallback": case_second_run_fallback,
         "history_fails": case_history_fails, "lost_output": case_lost_output}[CASE](work)
    finally:
        for where in reversed(MOUNTS):
            subprocess.run(["umount", "-n", where], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", work])
    return 1 if lab.failures else 0


if __name__ == "__main__":
    sys.exit(main())
