#!/usr/bin/env python3
"""Cold start and memory of the agent's desktop shell, measured on the real binary.

Run inside a private desktop session (it starts the agent several times):

    tests/with-desktop --x11 python3 tests/bench/shell_start.py --agent build/src/kestrova-agent

For each run it starts "kestrova-agent --minimized" with nothing else of the agent running and
reports, from the moment of the spawn: when the shell's facilities had started, the display was
open, the tray icon existed, the hidden window existed (the setup step ran next) and its page had
finished loading. Then, with the page loaded and settled, the resident and proportional set sizes
(RSS, PSS) of the agent and of each of its web-engine child processes, and how long a second
launch takes to hand over and end.
"""
import argparse
import datetime
import os
import re
import signal
import statistics
import subprocess
import tempfile
import time

MARKS = [("facilities", "Facilities started"), ("display", "Display opened"),
         ("tray", "Tray icon created"), ("window", "Windows created"),
         ("page loaded", "Window main loaded")]
RECORD = re.compile(r"^\[(\S+)Z \w+ [^\]]+\] \S+: (.*)$")


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if ppid == pid:
            out.append(int(entry))
            out.extend(children(int(entry)))
    return out


def memory(pid):
    """(name, RSS KiB, PSS KiB) from smaps_rollup."""
    with open(f"/proc/{pid}/comm") as f:
        name = f.read().strip()
    with open(f"/proc/{pid}/smaps_rollup") as f:
        text = f.read()
    field = lambda k: int(re.search(rf"^{k}:\s+(\d+) kB", text, re.M).group(1))
    return name, field("Rss"), field("Pss")


def one_run(agent):
    err = tempfile.NamedTemporaryFile("w+", prefix="agent-", delete=False)
    env = dict(os.environ, KESTROVA_LOG="kestrova_shell=debug")
    start = time.time()
    proc = subprocess.Popen([agent, "--minimized"], stderr=err, stdout=subprocess.DEVNULL, env=env)
    marks = {}
    deadline = time.monotonic() + 60
    while "page loaded" not in marks:
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit(f"the agent did not load its page: {open(err.name).read()}")
        time.sleep(0.02)
        for line in open(err.name).read().splitlines():
            m = RECORD.match(line)
            if not m:
                continue
            at = datetime.datetime.fromisoformat(m.group(1)).replace(
                tzinfo=datetime.timezone.utc).timestamp()
            for key, text in MARKS:
                if m.group(2).startswith(text):
                    marks.setdefault(key, at - start)
    time.sleep(2)  # let the page settle before memory is read
    mem = [memory(proc.pid)] + [memory(c) for c in children(proc.pid)]
    t = time.monotonic()
    second = subprocess.run([agent], capture_output=True, timeout=30)
    handover = time.monotonic() - t
    if second.returncode != 0:
        raise SystemExit(f"second launch ended with {second.returncode}")
    for pid in [proc.pid] + children(proc.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    os.unlink(err.name)
    return marks, mem, handover


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--agent", required=True)
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    if "KESTROVA_TEST_DESKTOP" not in os.environ:
        raise SystemExit("run me inside tests/with-desktop --x11")
    results = [one_run(a.agent) for _ in range(a.runs)]
    print(f"{a.runs} cold starts of {a.agent} --minimized (seconds after spawn: median, min-max)")
    for key, _ in MARKS:
        v = [r[0][key] for r in results]
        print(f"  {key:12} {statistics.median(v):6.3f}  {min(v):.3f}-{max(v):.3f}")
    h = [r[2] for r in results]
    print(f"  second launch hands over and ends: {statistics.median(h):.3f} s median")
    print("memory with the page loaded (MiB: median RSS / median PSS)")
    by_name = {}
    for _, mem, _ in results:
        total_rss = total_pss = 0
        for name, rss, pss in mem:
            by_name.setdefault(name, []).append((rss, pss))
            total_rss += rss
            total_pss += pss
        by_name.setdefault("total", []).append((total_rss, total_pss))
    for name, values in by_name.items():
        rss = statistics.median(v[0] for v in values) / 1024
        pss = statistics.median(v[1] for v in values) / 1024
        print(f"  {name:22} {rss:7.1f} / {pss:7.1f}")


if __name__ == "__main__":
    main()
