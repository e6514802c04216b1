#!/usr/bin/env python3
"""Hostile printers on the virtual printer LAN (hostile-printers.ini): what
prnfind, prnstatus, prnfleet and its history listing write holds no control
character but LF, no C1 control, no bidirectional override or isolate, is
valid UTF-8, and every JSON line loads. A 1000-byte name leaves its printer
answering, cut and said to be cut. Runs inside lab/lan/lab.sh (PRNLAB=1)."""
import json
import os
import pty
import re
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

BIN = sys.argv[1]
SOURCE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE_CFG = os.path.join(SOURCE, "..", "..", "docs", "examples", "prnflash.cfg")
CUT = "\u2026 (cut)"
# The characters that must never reach a terminal raw.
FORBIDDEN = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
# prnfleet's own redrawing of its live block on a terminal.
LIVE_REDRAW = re.compile(rb"\x1b\[\d+A\x1b\[J")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def shown(what, data):
    """The bytes a program wrote, as a person's terminal gets them; None when not UTF-8."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        check(False, "%s: not UTF-8 at byte %d: %r" % (what, e.start, data[max(0, e.start - 20):e.start + 20]))
        return None
    bad = FORBIDDEN.search(text)
    if bad:
        check(False, "%s: raw U+%04X in %r" % (what, ord(bad.group()), text[max(0, bad.start() - 30):bad.start() + 30]))
    check(not any(line.startswith("FAKE") for line in text.split("\n")), "%s: a forged line" % what)
    return text


def json_lines(what, data):
    text = shown(what, data)
    rows = []
    for line in (text or "").splitlines():
        if not line.strip():
            continue
        try:
            rows.append(json.loads(line))
        except ValueError as e:
            check(False, "%s: a line does not load (%s): %r" % (what, e, line[:200]))
    return rows


def run(what, args, **kw):
    r = subprocess.run(args, capture_output=True, timeout=180, **kw)
    print("%s: exit %d" % (what, r.returncode), flush=True)
    shown(what + " (stderr)", r.stderr)
    check("Sanitizer" not in r.stderr.decode("utf-8", "replace"), "%s: a sanitizer report" % what)
    return r


def run_on_terminal(what, args, env, timeout=180):
    """Runs a program with stdout on a pseudo-terminal (prnfleet's live block); its output and exit code."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    try:
        proc.wait(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    err = proc.stderr.read()
    proc.stderr.close()
    print("%s: exit %d" % (what, proc.returncode), flush=True)
    shown(what + " (stderr)", err)
    # The terminal turns LF into CR LF; the program's own redraw is its business.
    return LIVE_REDRAW.sub(b"", out.replace(b"\r\n", b"\n")), proc.returncode


def make_package(folder):
    os.makedirs(folder)
    shutil.copy(EXAMPLE_CFG, os.path.join(folder, "prnflash.cfg"))
    for name, size, seed in (("main-fw.bin", 20000, 1), ("engine-fw.bin", 8000, 2), ("panel-fw.bin", 4096, 3)):
        subprocess.run([os.path.join(BIN, "prnfwgen"), os.path.join(folder, name), str(size), str(seed)],
                       check=True, stdout=subprocess.DEVNULL)


def main():
    if os.environ.get("PRNLAB") != "1":
        print("run inside lab/lan/lab.sh", file=sys.stderr)
        return 2
    ipv4 = os.environ["PRNLAB_IPV4"].split()
    long_cut, long_toobig = ipv4[1], ipv4[2]
    work = tempfile.mkdtemp(prefix="hostile-")
    try:
        pkg = os.path.join(work, "pkg")
        make_package(pkg)
        targets = os.path.join(work, "targets")
        with open(targets, "w") as f:
            f.write("\n".join(ipv4) + "\n")
        history = os.path.join(work, "history.sqlite")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(work, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

        # prnfind: the table and JSON; the long name that came whole is cut.
        table = run("prnfind", [os.path.join(BIN, "prnfind"), "--package", pkg])
        shown("prnfind", table.stdout)
        check("\\x1b]0;owned\\x07" in table.stdout.decode("utf-8", "replace"), "prnfind shows the escape as text")
        found = json_lines("prnfind --json", run("prnfind --json", [os.path.join(BIN, "prnfind"), "--package", pkg,
                                                                     "--json"]).stdout)
        names = {r["address"]: r["name"] for r in found}
        check(names.get(long_cut, "").endswith(CUT) and len(names[long_cut]) < 100,
              "prnfind: the 1000-byte name is found, cut and said to be: %r" % names.get(long_cut))

        # prnstatus on each printer.
        for address in ipv4:
            shown("prnstatus " + address, run("prnstatus " + address, [os.path.join(BIN, "prnstatus"), address]).stdout)

        # prnfleet's plan, as a table and as JSON.
        fleet = [os.path.join(BIN, "prnfleet"), "--package", pkg, "--history", history, "--targets", targets,
                 "--poll-interval", "500", "--restart-timeout", "30"]
        shown("prnfleet --dry-run", run("prnfleet --dry-run", fleet + ["--dry-run"], env=env).stdout)
        plan = json_lines("prnfleet --dry-run --json",
                          run("prnfleet --dry-run --json", fleet + ["--dry-run", "--json"], env=env).stdout)
        printers = {e["address"]: e for e in plan if e.get("event") == "printer"}
        for address in (long_cut, long_toobig):
            p = printers.get(address, {})
            check(p.get("verdict") not in (None, "not-answering"),
                  "prnfleet: the printer with a 1000-byte name at %s answers: %s" % (address, p.get("verdict")))
            check(p.get("name", "").endswith(CUT) and len(p["name"]) < 300,
                  "prnfleet: its name is cut and said to be: %r" % p.get("name"))

        # The run itself on a terminal: live lines, then the table.
        out, code = run_on_terminal("prnfleet", fleet, env)
        text = shown("prnfleet (terminal)", out)
        check(code in (0, 1), "prnfleet ran to its end: exit %d" % code)
        check(text is not None and "Lobby\\x0d\\x0aFAKE" in text, "prnfleet shows the forged line as text")

        # The history keeps what the printers said; its listing shows it as data.
        con = sqlite3.connect(history)
        con.text_factory = bytes
        stored = [r[0] for r in con.execute("SELECT name FROM attempts")]
        con.close()
        check(any(b"\x1b]0;owned\x07" in n for n in stored), "the history keeps the raw name: %r" % stored)
        listing = run("prnfleet history", [os.path.join(BIN, "prnfleet"), "history", "--history", history])
        text = shown("prnfleet history", listing.stdout)
        check(text is not None and "\\x1b]0;owned" in text, "the listing shows the escape as text")
        rows = json_lines("prnfleet history --json", run("prnfleet history --json", [
            os.path.join(BIN, "prnfleet"), "history", "--history", history, "--json"]).stdout)
        check(len(rows) >= 4, "history --json lists every printer's attempt: %d" % len(rows))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
