#!/usr/bin/env python3
"""The Ansible fleet example (docs/examples/ansible) on the virtual printer LAN:
two sites, both this machine over the local connection, each with its own two
printers; one printer keeps its old firmware, so exactly that site fails.
The playbook runs from a copy of the example folder, as from the installed
one, and from a folder of the operator's own, which is where its reports go,
as a user other than root (uid 65534 of a user namespace of its own: the
tests run in a namespace where no other user can be become).
Runs inside lab/lan/lab.sh (PRNLAB=1). Exits 77 (skipped) when
ansible-playbook is not installed."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
EXAMPLE = os.path.join(SOURCE, "docs", "examples", "ansible")
SKIPPED = 77

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what, flush=True)


def make_package(folder):
    os.makedirs(folder)
    shutil.copy(os.path.join(SOURCE, "docs", "examples", "prnflash.cfg"), folder)
    for name, size, seed in (("main-fw.bin", 120000, 1), ("engine-fw.bin", 40000, 2), ("panel-fw.bin", 20480, 3)):
        subprocess.run([os.path.join(BIN, "prnfwgen"), os.path.join(folder, name), str(size), str(seed)],
                       check=True, stdout=subprocess.DEVNULL)


def offline_env(work, playbook_bin):
    """Nothing from the caller's environment, Ansible's state inside `work`.
    The playbook is run from `work/operator`, and PWD says so, as a shell's does."""
    home = os.path.join(work, "home")
    os.makedirs(home)
    # The sanitizer build's settings (leak suppressions) reach prnfleet.
    sanitizers = {k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")}
    return sanitizers | {
        "PATH": os.path.dirname(playbook_bin) + ":/usr/bin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "ANSIBLE_CONFIG": os.path.join(HERE, "ansible.cfg"),
        "ANSIBLE_HOME": os.path.join(work, "ansible"),
        "ANSIBLE_LOCAL_TEMP": os.path.join(work, "ansible", "tmp"),
        "ANSIBLE_REMOTE_TEMP": os.path.join(work, "ansible", "remote-tmp"),
        "ANSIBLE_ASYNC_DIR": os.path.join(work, "ansible", "async"),
        "ANSIBLE_COLLECTIONS_PATH": os.path.join(work, "ansible", "collections"),
        "ANSIBLE_ROLES_PATH": os.path.join(work, "ansible", "roles"),
        "ANSIBLE_NOCOLOR": "1",
        "PWD": os.path.join(work, "operator"),
        "PRNLAB_IPV4": os.environ["PRNLAB_IPV4"],
        "FLEET_CI_BIN": BIN,
        "FLEET_CI_WORK": work,
    }


def playbook(playbook_bin, env, *extra, not_root=False):
    """Runs the copy of the example in `installed` from the operator's folder,
    with `not_root` as uid 65534 of a user namespace of its own."""
    work = env["FLEET_CI_WORK"]
    argv = [playbook_bin, "-i", os.path.join(HERE, "inventory-ci.yml"),
            os.path.join(work, "installed", "fleet.yml"), *extra]
    if not_root:
        argv = ["unshare", "--user", "--map-user=65534", "--map-group=65534", "--"] + argv
    run = subprocess.run(argv, capture_output=True, text=True, env=env, cwd=env["PWD"], timeout=240)
    print(run.stdout[-6000:], run.stderr[-3000:], flush=True)
    return run


def install_copy(work):
    """The example as a package installs it: a folder the operator cannot write to."""
    installed = os.path.join(work, "installed")
    shutil.copytree(EXAMPLE, installed, ignore=shutil.ignore_patterns(".gitignore", "fleet-reports"))
    for name in os.listdir(installed):
        os.chmod(os.path.join(installed, name), 0o444)
    os.chmod(installed, 0o555)


def recap(stdout):
    """PLAY RECAP counts per host: {'site-north': {'ok': 9, 'failed': 0, ...}}."""
    hosts = {}
    for host, counts in re.findall(r"^(\S+)\s+:\s+(ok=.*)$", stdout, re.M):
        hosts[host] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", counts)}
    return hosts


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def case_two_sites(playbook_bin, work):
    """One site verifies, the other has a printer that kept its old firmware.
    A user other than root runs the installed copy; the reports go under the
    folder it is run from, nothing beside the playbook."""
    env = offline_env(work, playbook_bin)
    installed = os.listdir(os.path.join(work, "installed"))
    run = playbook(playbook_bin, env, not_root=True)
    check(run.returncode == 2, "ansible-playbook ends 2 (a host failed), got %d" % run.returncode)
    counts = recap(run.stdout)
    check(counts.get("site-north", {}).get("failed") == 0, "site-north did not fail: %s" % counts.get("site-north"))
    check(counts.get("site-south", {}).get("failed") == 1, "site-south failed: %s" % counts.get("site-south"))
    check(set(counts) == {"site-north", "site-south"}, "only the two sites ran: %s" % sorted(counts))

    ipv4 = os.environ["PRNLAB_IPV4"].split()
    want = {"site-north": dict(selected=2, verified=2, failed=0, all_verified=True,
                               outcomes={ipv4[0]: "verified", ipv4[1]: "verified"}),
            "site-south": dict(selected=2, verified=1, failed=1, all_verified=False,
                               outcomes={ipv4[2]: "verified", ipv4[3]: "failed-old-version"})}
    for site, w in want.items():
        folder = os.path.join(work, "operator", "fleet-reports", site)
        summary = read_json(os.path.join(folder, "summary.json")) or {}
        got = {k: summary.get(k) for k in ("selected", "verified", "failed", "all_verified")}
        check(summary.get("event") == "summary" and got == {k: w[k] for k in got}
              and summary.get("expected_version") == "01.03.00", "%s summary collected: %s" % (site, summary))
        try:
            with open(os.path.join(folder, "events.jsonl")) as f:
                events = [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError) as e:
            events = []
            check(False, "%s events readable: %s" % (site, e))
        check(events and events[-1] == summary, "%s: the summary is the last event" % site)
        # Each site updated its own printers only, with the outcome each had.
        outcomes = {e["address"]: e["outcome"] for e in events if e.get("event") == "finished"}
        check(outcomes == w["outcomes"], "%s outcomes %s, expected %s" % (site, outcomes, w["outcomes"]))
        # Each site kept its own history, as on a machine of its own.
        check(os.path.isfile(os.path.join(work, site, "history.sqlite")), "%s history kept" % site)

    # A site where a printer took the package reports the run as a change.
    task = run.stdout.split("TASK [Run prnfleet on the site]", 1)[-1].split("TASK [", 1)[0]
    check("changed: [site-north]" in task and "changed: [site-south]" in task, "the runs count as changes")
    # The per-site lines and the failure say which site and why.
    check(re.search(r"site-north: all verified, 2 of 2 selected", run.stdout) is not None, "site-north line shown")
    check(re.search(r"site-south: NOT all verified, 1 of 2 selected", run.stdout) is not None, "site-south line shown")
    check("not every selected printer was verified" in run.stdout, "the failure tells the exit code's meaning")
    check("CUSTOM STATS" in run.stdout and "site-south" in run.stdout.split("CUSTOM STATS", 1)[-1],
          "both summaries in the run's statistics")
    check(sorted(os.listdir(os.path.join(work, "installed"))) == sorted(installed),
          "nothing written beside the playbook: %s" % sorted(os.listdir(os.path.join(work, "installed"))))


def case_no_package(playbook_bin, work):
    """A site whose package folder is missing fails with the reason; no summary
    stands for it. prnfleet_collect_dir, relative, is taken from the folder the
    playbook is run from."""
    env = offline_env(work, playbook_bin)
    stale = os.path.join(work, "operator", "reports", "site-north")
    os.makedirs(stale)
    with open(os.path.join(stale, "summary.json"), "w") as f:
        f.write('{"event":"summary","all_verified":true}\n')
    run = playbook(playbook_bin, env, "--limit", "site-north", "-e", "prnfleet_package=" + os.path.join(work, "none"),
                   "-e", "prnfleet_collect_dir=reports")
    check(run.returncode == 2, "a missing package fails the run, got %d" % run.returncode)
    check(recap(run.stdout).get("site-north", {}).get("failed") == 1, "site-north failed")
    check("no summary, exit 3" in run.stdout and "nothing was sent" in run.stdout,
          "the failure names exit 3 and its meaning")
    check(not os.path.exists(os.path.join(stale, "summary.json")), "the stale summary was removed")
    with open(os.path.join(stale, "stderr.txt")) as f:
        check("no firmware package" in f.read(), "prnfleet's message collected")


def case_time_limit(playbook_bin, work):
    """A site that runs past prnfleet_max_seconds: prnfleet is interrupted the
    clean way (exit 6, a summary that says so), the site fails, nothing is left running."""
    run = playbook(playbook_bin, offline_env(work, playbook_bin), "--limit", "site-south",
                   "-e", json.dumps({"prnfleet_max_seconds": 3, "prnfleet_options": ["--poll-interval", "500", "--force"]}))
    check(run.returncode == 2, "a site past its time fails the run, got %d" % run.returncode)
    check(recap(run.stdout).get("site-south", {}).get("failed") == 1, "site-south failed")
    summary = read_json(os.path.join(work, "operator", "fleet-reports", "site-south", "summary.json")) or {}
    check(summary.get("cancelled") is True and summary.get("all_verified") is False,
          "the summary says cancelled: %s" % summary)
    check("exit 6" in run.stdout and "prnfleet_max_seconds ran out" in run.stdout, "the failure says interrupted")
    left = [pid for pid in os.listdir("/proc") if pid.isdigit() and comm(pid) in ("prnfleet", "timeout")]
    check(not left, "no prnfleet left running: %s" % left)


def comm(pid):
    try:
        with open("/proc/%s/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def main():
    if os.environ.get("PRNLAB") != "1":
        print("run inside lab/lan/lab.sh", file=sys.stderr)
        return 2
    playbook_bin = shutil.which("ansible-playbook")
    if not playbook_bin:
        print("SKIPPED: ansible-playbook is not installed (Debian package ansible-core; scripts/setup.sh installs it)")
        return SKIPPED
    for case in (case_two_sites, case_no_package, case_time_limit):
        work = tempfile.mkdtemp(prefix="fleet-ansible-")
        try:
            make_package(os.path.join(work, "pkg"))
            for site in ("site-north", "site-south"):
                os.makedirs(os.path.join(work, site, "run"), mode=0o700)
            os.makedirs(os.path.join(work, "operator"))
            install_copy(work)
            case(playbook_bin, work)
        finally:
            if os.path.isdir(os.path.join(work, "installed")):
                os.chmod(os.path.join(work, "installed"), 0o755)
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
