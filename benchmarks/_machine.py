"""What the machine itself gives, for the benchmarks' thread figures: the same work split
between two processes of one thread each (no allocator, counter or cache line shared
between them: the floor our threads can reach on two cores), and the CPU time the
hypervisor took from this guest."""

import os
import subprocess
import sys


def serve(run):
    """The child's side of TwoProcesses: one warm-up run, "ready", then one timed run
    per line read from the parent, its seconds printed."""
    import time

    run()
    print("ready", flush=True)
    for _ in sys.stdin:
        start = time.perf_counter()
        run()
        print(time.perf_counter() - start, flush=True)


class TwoProcesses:
    """Two child processes that each run `script` (Python source) with the benchmarks'
    folder, the arguments `args` and the half number 0 or 1 as sys.argv[1:]. A child
    does its setup, then hands its run to `serve`. Each `run()` starts both halves at
    once and returns the slower one's time."""

    def __init__(self, script, args):
        here = os.path.dirname(os.path.abspath(__file__))
        self.children = [
            subprocess.Popen([sys.executable, "-c", script, here, *map(str, args), str(half)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
            for half in (0, 1)
        ]
        for child in self.children:
            assert child.stdout.readline().strip() == "ready"

    def run(self):
        for child in self.children:
            child.stdin.write("go\n")
            child.stdin.flush()
        return max(float(child.stdout.readline()) for child in self.children)

    def close(self):
        for child in self.children:
            child.stdin.close()
            child.wait()


def steal_seconds():
    """CPU time the hypervisor gave to other guests while this one wanted to run (the
    'steal' column of /proc/stat, summed over CPUs); None where the system has none."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
        return int(fields[8]) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None
