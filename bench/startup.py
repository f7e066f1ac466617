"""Start-up: from starting the program to its main window being mapped.

Pimbrel (with a working xdelta3 on PATH, so its start-up check runs) against
a floor program that starts an AdwApplication and presents one empty window
the same way, interleaved A B A B, with the idle resident memory of both.
"""

import os
import subprocess
import sys
import time

from xwatch import MapWatch, median, resident_kib

PAIRS = int(os.environ.get("PAIRS", "15"))
pimbrel, floor = sys.argv[1], sys.argv[2]
env = dict(os.environ, PATH="/usr/bin:/bin", GTK_A11Y="none")
env.pop("G_DEBUG", None)
watch = MapWatch()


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


# One unmeasured run each, so that both start from a warm page cache.
launch(pimbrel, "Pimbrel")
launch(floor, "Floor")

results = {"pimbrel": [], "floor": []}
ratios = []
for _ in range(PAIRS):
    a = launch(pimbrel, "Pimbrel")
    b = launch(floor, "Floor")
    results["pimbrel"].append(a)
    results["floor"].append(b)
    ratios.append(a[0] / b[0])

for name, runs in results.items():
    print(f"{name:8} start to map: median {median([t for t, _ in runs]) * 1000:7.1f} ms   "
          f"idle RSS: median {median([r for _, r in runs]) / 1024:6.1f} MiB")
print(f"pairs: {PAIRS}   median of pair ratios (pimbrel / floor): {median(ratios):.3f}")
rss_gap = median([r for _, r in results["pimbrel"]]) - median([r for _, r in results["floor"]])
print(f"idle RSS above the floor: {rss_gap / 1024:.1f} MiB")
