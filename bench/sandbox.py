"""The Flatpak against the same program built natively, side by side.

Start-up: from starting the program (flatpak run, or the executable) to its
main window in the accessibility tree. A run: from pressing "Apply patch" to
the alert, with a 1 GiB ROM, the files picked in the portal's chooser by
both (a GTK 4.10+ program uses the portal unsandboxed too), so that the one
difference is the sandbox and the document portal between xdelta3 and the
files; and xdelta3 run directly on the same files, as the floor.
Pairs are interleaved (A B A B), as in the other benchmarks.

Each has its floor. The start-up's is a bare libadwaita window built as a
Flatpak on the same runtime (bench/flatpak), both timed from flatpak run to
the window's map on the X server. The run's is the document portal's own
cost (portal_floor.py): xdelta3 alone on the portal's paths of the same
files, and a plain read of the ROM through the portal, against the host
paths; what the sandboxed run takes beyond that is the app's and the
sandbox's share.
"""

import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import test_program as t  # noqa: E402
import test_sandbox as s  # noqa: E402
from portal_floor import DocumentPortal, Floor, make_files, settle, versions  # noqa: E402
from xwatch import MapWatch, median  # noqa: E402

PAIRS = int(os.environ.get("PAIRS", "5"))
SIZE = int(os.environ.get("SIZE_MIB", "1024"))
NATIVE = os.environ["PIMBREL_NATIVE_PROGRAM"]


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
        original, modified, patch = make_files(self.roms, SIZE)
        os.remove(modified)  # the chooser shows the ROM and the patch
        self.services = s.PortalServices(self.folder)
        self.dialogs = "gtk"
        self.portal = s.Portal(os.path.join(self.folder, "portal"), self.roms, backend=self.dialogs)
        # The floor's outputs are kept out of the folder that the chooser shows.
        outputs = os.path.join(self.folder, "floor")
        os.mkdir(outputs)
        self.floor = Floor(DocumentPortal(), original, patch, outputs)

    def one_run(self, program):
        self.program = program
        self.window = program.main_windows()[0]
        self.page = 0
        self.pick("ROM file:", "original.sfc")
        self.pick("Patch file:", "patch.xdelta")
        self.save_as("Output file:", "patched.sfc")
        settle()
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


def flatpak_start(application_id, title, watch):
    """From flatpak run to the app's window mapped; the app is ended after."""
    run = s.FlatpakRun(application_id)
    env = dict(os.environ, GTK_A11Y="none")
    env.pop("G_DEBUG", None)
    watch.drain()
    begin = time.perf_counter()
    process = subprocess.Popen(run.command(), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, pass_fds=(run.writer,))
    run.started()
    try:
        mapped = watch.wait_for_map(None, title, timeout=60)
        time.sleep(1.0)  # idle, as bench/startup leaves it
    finally:
        run.end()
        process.wait()
        t.wait_for(lambda: not run.pids(), "the sandbox to end")
        t.wait_for(lambda: not t.application_registered(), "the name to be released")
        run.close()
    return mapped - begin


def with_folder_given():
    s.give_folder(bench.roms)
    return s.SandboxedProgram()


def ratio(a, b):
    return f"x{median(a) / median(b):.2f}"


bench = Bench()
bench.setUp()
try:
    watch = MapWatch()
    # Start-up against its floor, both as Flatpaks on the same runtime.
    flatpak_starts = {"pimbrel": [], "floor": [], "ratios": []}
    flatpak_start(t.APPLICATION_ID, "Pimbrel", watch)  # unmeasured: warm caches
    flatpak_start("io.github.pimbrel.Floor", "Floor", watch)
    for _ in range(PAIRS):
        a = flatpak_start(t.APPLICATION_ID, "Pimbrel", watch)
        b = flatpak_start("io.github.pimbrel.Floor", "Floor", watch)
        flatpak_starts["pimbrel"].append(a)
        flatpak_starts["floor"].append(b)
        flatpak_starts["ratios"].append(a / b)

    bench.floor.once()  # unmeasured: the page cache and the portal warm up
    bench.floor.results = {kind: [] for kind in Floor.KINDS}
    # Also the sandbox given the ROMs' folder for good, as a person can (the
    # override that Flatseal and Plasma's settings write too): the portal
    # then hands over host paths. Only for those runs: `flatpak run
    # --filesystem` would not do, as the portal cannot see it.
    kinds = {
        "native": lambda: t.Program(["/usr/bin", "/bin"], NATIVE),
        "sandbox": s.SandboxedProgram,
        "sandbox, folder shared": with_folder_given,
    }
    starts = {kind: [] for kind in kinds}
    runs = {kind: [] for kind in kinds}
    for _ in range(PAIRS):
        for kind, start in kinds.items():
            program = start()
            try:
                starts[kind].append(started(program))
                runs[kind].append(bench.one_run(program))
            finally:
                program.stop()
                t.wait_for(lambda: not t.application_registered(), "the name to be released")
                if isinstance(program, s.SandboxedProgram):
                    program.close()
                    s.take_folders_back()
        bench.floor.once()
    floor = bench.floor.results
    print(f"pairs: {PAIRS}, ROM: {SIZE} MiB; portal: {versions()}")
    print(f"start-up to the window mapped, Flatpak: pimbrel median {median(flatpak_starts['pimbrel']) * 1000:.0f} ms, "
          f"bare libadwaita window median {median(flatpak_starts['floor']) * 1000:.0f} ms, "
          f"median of pair ratios {median(flatpak_starts['ratios']):.3f}")
    for kind, values in starts.items():
        print(f"start-up to the window in the accessibility tree, {kind}: median {median(values) * 1000:.0f} ms  "
              f"({', '.join(f'{v * 1000:.0f}' for v in values)})")
    for kind, values in list(runs.items()) + list(floor.items()):
        print(f"{'apply, ' + kind if kind in runs else kind}: median {median(values):.2f} s  "
              f"({', '.join(f'{v:.2f}' for v in values)})")
    print(f"sandboxed run against xdelta3 on portal paths (the app's and the sandbox's share): "
          f"{ratio(runs['sandbox'], floor['xdelta3, portal paths'])}")
    print(f"sandboxed run, folder shared, against xdelta3 on host paths: "
          f"{ratio(runs['sandbox, folder shared'], floor['xdelta3, host paths'])}")
    print(f"native run against xdelta3 on host paths (the app's share): "
          f"{ratio(runs['native'], floor['xdelta3, host paths'])}")
    print(f"xdelta3 on portal paths against host paths (the portal's share): "
          f"{ratio(floor['xdelta3, portal paths'], floor['xdelta3, host paths'])}")
    print(f"a plain read through the portal against the host path: "
          f"{ratio(floor['read, portal path'], floor['read, host path'])}")
finally:
    s.take_folders_back()
    bench.portal.stop()
    bench.services.stop()
    shutil.rmtree(bench.folder, ignore_errors=True)
