"""Start-up: from starting the program to its main window being mapped.

Pimbrel (with a working xdelta3 on PATH, so its start-up check runs) against
a floor program that starts an AdwApplication and presents one empty window
the same way, interleaved (A B A B, or A B C A B C with a second build of
Pimbrel), with the idle resident memory of each.

    startup.py FLOOR PIMBREL [PIMBREL...]
"""

import os
import subprocess
import sys
import time

from xwatch import MapWatch, median, resident_kib

PAIRS = int(os.environ.get("PAIRS", "15"))
floor, pimbrels = sys.argv[1], sys.argv[2:]
env = dict(os.environ, PATH="/usr/bin:/bin", GTK_A11Y="none")
env.pop("G_DEBUG", None)
watch = MapWatch()


def label(program):
    # The build folder: two levels above src/pimbrel.
    return os.path.dirname(os.path.dirname(program))


def launch(program, title):
    watch.drain()
    start = time.perf_counter()
    process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    mapped = watch.wait_for_map(process.pid, title)
    time.sleep(1.0)  # idle
    rss = resident_kib(process.pid)
    process.terminate()
    process.wait()
    return mapped - start, rss


# One unmeasured run each, so that all start from a warm page cache.
for pimbrel in pimbrels:
    launch(pimbrel, "Pimbrel")
launch(floor, "Floor")

results = {pimbrel: [] for pimbrel in pimbrels}
floors = []
ratios = {pimbrel: [] for pimbrel in pimbrels}
for round_number in range(PAIRS):
    # Each build goes first in turn.
    first = round_number % len(pimbrels)
    runs = {pimbrel: launch(pimbrel, "Pimbrel") for pimbrel in pimbrels[first:] + pimbrels[:first]}
    b = launch(floor, "Floor")
    floors.append(b)
    for pimbrel, a in runs.items():
        results[pimbrel].append(a)
        ratios[pimbrel].append(a[0] / b[0])


def line(name, runs):
    return (f"{name:30} start to map: median {median([t for t, _ in runs]) * 1000:7.1f} ms   "
            f"idle RSS: median {median([r for _, r in runs]) / 1024:6.1f} MiB")


print(f"pairs: {PAIRS}")
print(line("floor", floors))
for pimbrel in pimbrels:
    print(line(label(pimbrel), results[pimbrel]))
    rss_gap = median([r for _, r in results[pimbrel]]) - median([r for _, r in floors])
    print(f"{'':30} median of pair ratios (pimbrel / floor): {median(ratios[pimbrel]):.3f}   "
          f"idle RSS above the floor: {rss_gap / 1024:.1f} MiB")
