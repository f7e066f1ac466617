"""The Flatpak against the same program built natively, side by side.

Start-up: from starting the program (flatpak run, or the executable) to its
main window in the accessibility tree. A run: from pressing "Apply patch" to
the alert, with a 1 GiB ROM, the files picked in the portal's chooser by
both (a GTK 4.10+ program uses the portal unsandboxed too), so that the one
difference is the sandbox and the document portal between xdelta3 and the
files; and xdelta3 run directly on the same files, as the floor.
Pairs are interleaved (A B A B), as in the other benchmarks.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import test_program as t  # noqa: E402
import test_sandbox as s  # noqa: E402
from xwatch import median  # noqa: E402

PAIRS = int(os.environ.get("PAIRS", "5"))
SIZE = int(os.environ.get("SIZE_MIB", "1024"))
NATIVE = os.environ["PIMBREL_NATIVE_PROGRAM"]
MIB = 1 << 20


def started(program):
    begin = time.perf_counter()
    t.wait_for(lambda: program.main_windows(), "the main window", timeout=60)
    return time.perf_counter() - begin


class Bench(s.SandboxJourneyTest):
    def runTest(self):
        pass

    def setUp(self):  # the files and portals only; the programs are started below
        t.ProgramTestCase.setUp(self)
        self.roms = os.path.join(self.folder, "roms")
        os.mkdir(self.roms)
        original = os.path.join(self.roms, "original.sfc")
        with open(original, "wb") as out:
            for _ in range(SIZE):
                out.write(os.urandom(MIB))
        modified = os.path.join(self.folder, "modified.sfc")
        shutil.copyfile(original, modified)
        with open(modified, "r+b") as rom:
            for offset in range(0, SIZE * MIB, MIB):
                rom.seek(offset + 1000)
                rom.write(b"TRANSLATED TEXT")
        subprocess.run([t.REAL_XDELTA, "-efs", original, modified, os.path.join(self.roms, "patch.xdelta")],
                       check=True)
        self.services = s.PortalServices(self.folder)
        self.portal = s.Portal(os.path.join(self.folder, "portal"), self.roms)

    def one_run(self, program):
        self.program = program
        self.window = program.main_windows()[0]
        self.page = 0
        self.pick("ROM file:", "original.sfc")
        self.pick("Patch file:", "patch.xdelta")
        self.save_as("Output file:", "patched.sfc")
        time.sleep(1.0)
        button = t.wait_button(self.window, "Apply patch")
        begin = time.perf_counter()
        t.press(button)
        alert = t.wait_for(lambda: next(iter(program.dialogs()), None), "the alert", timeout=300)
        took = time.perf_counter() - begin
        texts = t.labels(alert)
        t.press(t.wait_button(alert, "Close"))
        assert texts == ["Success!", "ROM successfully patched!"], texts
        os.remove(os.path.join(self.roms, "patched.sfc"))
        return took


bench = Bench()
bench.setUp()
try:
    starts = {"native": [], "sandbox": []}
    runs = {"native": [], "sandbox": [], "xdelta3": []}
    for _ in range(PAIRS):
        for kind in ("native", "sandbox"):
            program = s.SandboxedProgram() if kind == "sandbox" else t.Program(["/usr/bin", "/bin"], NATIVE)
            try:
                starts[kind].append(started(program))
                runs[kind].append(bench.one_run(program))
            finally:
                program.stop()
                t.wait_for(lambda: not t.application_registered(), "the name to be released")
        output = os.path.join(bench.folder, "direct.sfc")
        begin = time.perf_counter()
        subprocess.run([t.REAL_XDELTA, "-dfs", os.path.join(bench.roms, "original.sfc"),
                        os.path.join(bench.roms, "patch.xdelta"), output], check=True)
        runs["xdelta3"].append(time.perf_counter() - begin)
        os.remove(output)
    print(f"pairs: {PAIRS}, ROM: {SIZE} MiB")
    for kind, values in starts.items():
        print(f"start-up, {kind}: median {median(values) * 1000:.0f} ms  ({', '.join(f'{v * 1000:.0f}' for v in values)})")
    for kind, values in runs.items():
        print(f"apply, {kind}: median {median(values):.2f} s  ({', '.join(f'{v:.2f}' for v in values)})")
finally:
    bench.portal.stop()
    bench.services.stop()
    shutil.rmtree(bench.folder, ignore_errors=True)
