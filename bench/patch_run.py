"""Patch run: from pressing "Apply patch" to the outcome alert being mapped.

Pimbrel, driven from outside through the accessibility tree, against
xdelta3 -dfs run directly on the same files, interleaved, at several ROM
sizes; with the program's idle and peak resident memory.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import test_program as t  # noqa: E402
from gi.repository import Atspi  # noqa: E402
from xwatch import MapWatch, Pointer, median, resident_kib  # noqa: E402

PAIRS = int(os.environ.get("PAIRS", "10"))
SIZES = [int(s) for s in os.environ.get("SIZES", "16 64 256").split()]
MIB = 1 << 20
xdelta = shutil.which("xdelta3", path="/usr/bin:/bin")
watch = MapWatch()
pointer = Pointer()
journey = t.UserJourneyTest()


def make_files(folder, size):
    original = os.path.join(folder, "original.sfc")
    modified = os.path.join(folder, "modified.sfc")
    patch = os.path.join(folder, "patch.xdelta")
    with open(original, "wb") as out:
        for _ in range(size):
            out.write(os.urandom(MIB))
    shutil.copyfile(original, modified)
    with open(modified, "r+b") as rom:  # a change in every MiB, as a translation would make
        for offset in range(0, size * MIB, MIB):
            rom.seek(offset + 1000)
            rom.write(b"TRANSLATED TEXT")
    subprocess.run([xdelta, "-efs", original, modified, patch], check=True)
    return original, modified, patch


def run_direct(original, patch, output):
    start = time.perf_counter()
    subprocess.run([xdelta, "-dfs", original, patch, output], check=True)
    return time.perf_counter() - start


def run_through_program(program, window, labels, original, patch, output):
    # A file button is labelled with the last file picked through it.
    for index, path in enumerate((original, patch, output)):
        journey.choose(program, window, labels[index], path)
        labels[index] = os.path.basename(path)
    # The press is a real click, once the program has settled: driving it
    # through the accessibility bus would time that bus's traffic too.
    extents = t.wait_button(window, "Apply patch").get_extents(Atspi.CoordType.WINDOW)
    left, top = pointer.window_origin(program.process.pid, "Pimbrel")
    pointer.move(left + extents.x + extents.width // 2, top + extents.y + extents.height // 2)
    time.sleep(1.0)
    watch.drain()
    start = time.perf_counter()
    pointer.click()
    mapped = watch.wait_for_map(program.process.pid, None, timeout=300)
    texts = journey.outcome(program)
    assert texts == ["Success!", "ROM successfully patched!"], texts
    return mapped - start


print(f"pairs per size: {PAIRS}")
for size in SIZES:
    folder = tempfile.mkdtemp(prefix="pimbrel-bench-")
    try:
        original, modified, patch = make_files(folder, size)
        output = os.path.join(folder, "patched.sfc")
        program = t.Program(["/usr/bin", "/bin"])
        try:
            window = program.wait_main_windows(1)[0]
            time.sleep(1.0)
            idle = resident_kib(program.process.pid)
            run_direct(original, patch, output)  # warm the page cache for both
            ours, direct, ratios = [], [], []
            labels = ["ROM file:", "Patch file:", "Output file:"]
            for _ in range(PAIRS):
                os.remove(output)
                a = run_through_program(program, window, labels, original, patch, output)
                os.remove(output)
                b = run_direct(original, patch, output)
                ours.append(a)
                direct.append(b)
                ratios.append(a / b)
            with open(output, "rb") as got, open(modified, "rb") as want:
                assert got.read() == want.read(), "the patched ROM differs"
            peak = resident_kib(program.process.pid, "VmHWM")
        finally:
            program.stop()
        print(f"{size:4} MiB ROM: pimbrel median {median(ours) * 1000:8.1f} ms   xdelta3 -dfs median "
              f"{median(direct) * 1000:8.1f} ms   median of pair ratios {median(ratios):.3f}   "
              f"RSS idle {idle / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
