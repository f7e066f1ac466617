"""Patch run: from pressing "Apply patch" to the outcome alert being mapped.

Pimbrel, driven from outside through the accessibility tree, against
xdelta3 -dfs run directly on the same files, interleaved, at several ROM
sizes; with the program's idle and peak resident memory. One build runs
every pair in one instance. Several builds are measured side by side with a
fresh start of the program for each run, as a person patches one ROM and
closes it: they share one application id, so a second one running at once
would hand over to the first.

Every measured run starts as a person's run does: nothing waiting to be
written (sync), and a pause. Every run starts the same time after the
previous output was removed, and within a pair each goes first in turn: on
the virtual machines measured so far, rounds of the same build have varied
by as much as a third, and what ran just before is the same for both sides.

With REPLACE=1 in the environment, every run writes over the previous
run's output, of the same size, instead of into a name that is free: the
new file is then synced before it takes the output's place. The floor is
xdelta3 -dfs into a new file beside the output, a sync of what it wrote and
a rename over the output, since nothing less replaces a file safely.

    patch_run.py PIMBREL [PIMBREL...]
"""

import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import test_program as t  # noqa: E402
from gi.repository import Atspi  # noqa: E402
from portal_floor import make_files  # noqa: E402
from xwatch import MapWatch, Pointer, median, resident_kib  # noqa: E402

PAIRS = int(os.environ.get("PAIRS", "5"))
SIZES = [int(s) for s in os.environ.get("SIZES", "256 1024 4096").split()]
PAUSE = 1.0  # after the sync, before a measured run starts
SETTLE = 12.0  # from the previous output's removal to the sync: longer than choosing three files takes
REPLACE = os.environ.get("REPLACE") == "1"
xdelta = shutil.which("xdelta3", path="/usr/bin:/bin")
watch = MapWatch()
pointer = Pointer()
journey = t.UserJourneyTest()
pimbrels = sys.argv[1:]


def make_room(output):
    """Removes the previous output, unless the run is to replace it; the time."""
    if not REPLACE:
        os.remove(output)
    return time.perf_counter()


def run_direct(original, patch, output):
    quiesce(make_room(output))
    start = time.perf_counter()
    if not REPLACE:
        subprocess.run([xdelta, "-dfs", original, patch, output], check=True)
        return time.perf_counter() - start
    # Nothing less replaces a file safely: the earlier one stays until the
    # new one, beside it, is whole on the disc and takes its name. (xdelta3
    # writing over it in place would destroy it before the run succeeds.)
    beside = output + ".new"
    subprocess.run([xdelta, "-dfs", original, patch, beside], check=True)
    written = os.open(beside, os.O_RDONLY)
    try:
        os.fsync(written)
    finally:
        os.close(written)
    os.rename(beside, output)
    return time.perf_counter() - start


def quiesce(removed):
    """Waits until SETTLE after the previous output was removed, then syncs and pauses."""
    time.sleep(max(0.0, removed + SETTLE - time.perf_counter()))
    os.sync()
    time.sleep(PAUSE)


def run_through_program(pimbrel, original, patch, output, kept=None):
    """One run, in the kept instance of the program or in a fresh one."""
    removed = make_room(output)
    program = kept or t.Program(["/usr/bin", "/bin"], program=pimbrel)
    try:
        window = program.wait_main_windows(1)[0]
        if REPLACE:
            # Out of the way of the save dialog, which would ask about it.
            os.rename(output, output + ".aside")
        for label, path in (("ROM file:", original), ("Patch file:", patch), ("Output file:", output)):
            journey.choose(program, window, label, path)
        if REPLACE:
            os.rename(output + ".aside", output)
        # The press is a real click, once the program has settled: driving it
        # through the accessibility bus would time that bus's traffic too.
        extents = t.wait_button(window, "Apply patch").get_extents(Atspi.CoordType.WINDOW)
        left, top = pointer.window_origin(t.desktop.mapped_windows(pointer.display, program.process.pid, "Pimbrel")[0])
        pointer.move(left + extents.x + extents.width // 2, top + extents.y + extents.height // 2)
        time.sleep(1.0)
        idle = resident_kib(program.process.pid)
        with open(f"/proc/{program.process.pid}/clear_refs", "w") as clear:
            clear.write("5")  # restarts the peak (VmHWM) from the current figure
        quiesce(removed)
        watch.drain()
        start = time.perf_counter()
        pointer.click()
        mapped = watch.wait_for_map(program.process.pid, None, timeout=300)
        peak = resident_kib(program.process.pid, "VmHWM")
        texts = journey.outcome(program)
        assert texts == ["Success!", "ROM successfully patched!"], texts
    finally:
        if program is not kept:
            stop(program)
    return mapped - start, idle, peak


def stop(program):
    program.stop()
    t.wait_for(lambda: not t.application_registered(), "the application's name to be released")


def label(pimbrel):
    # The build folder: two levels above src/pimbrel.
    return os.path.dirname(os.path.dirname(pimbrel))


def measure_pairs(original, modified, patch, output, kept):
    """Each build's times, idle and peak memory and ratios, and xdelta3's times."""
    ours, idles, peaks, ratios = ({pimbrel: [] for pimbrel in pimbrels} for _ in range(4))
    direct = []
    for pair in range(PAIRS):
        # Each build goes first in turn, and in every other pair xdelta3 alone
        # runs before the build rather than after it.
        first = pair % len(pimbrels)
        for pimbrel in pimbrels[first:] + pimbrels[:first]:
            if pair % 2:
                b = run_direct(original, patch, output)
            a, idle, peak = run_through_program(pimbrel, original, patch, output, kept)
            assert filecmp.cmp(output, modified, shallow=False), "the patched ROM differs"
            if not pair % 2:
                b = run_direct(original, patch, output)
            ours[pimbrel].append(a)
            idles[pimbrel].append(idle)
            peaks[pimbrel].append(peak)
            direct.append(b)
            ratios[pimbrel].append(a / b)
    return ours, idles, peaks, ratios, direct


print(f"pairs per size: {PAIRS}; {'replacing the previous output' if REPLACE else 'into a free name'}")
for size in SIZES:
    folder = tempfile.mkdtemp(prefix="pimbrel-bench-")
    try:
        original, modified, patch = make_files(folder, size)
        output = os.path.join(folder, "patched.sfc")
        subprocess.run([xdelta, "-dfs", original, patch, output], check=True)  # warm the page cache
        kept = t.Program(["/usr/bin", "/bin"], program=pimbrels[0]) if len(pimbrels) == 1 else None
        try:
            ours, idles, peaks, ratios, direct = measure_pairs(original, modified, patch, output, kept)
        finally:
            if kept:
                stop(kept)
        floor = "xdelta3 -dfs beside it, a sync and a rename" if REPLACE else "xdelta3 -dfs"
        print(f"{size:4} MiB ROM: {floor} median {median(direct) * 1000:8.1f} ms")
        for pimbrel in pimbrels:
            print(f"  {label(pimbrel):30} median {median(ours[pimbrel]) * 1000:8.1f} ms   median of pair ratios "
                  f"{median(ratios[pimbrel]):.3f}   RSS before the press {median(idles[pimbrel]) / 1024:.1f} MiB, "
                  f"peak during the run {max(peaks[pimbrel]) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
