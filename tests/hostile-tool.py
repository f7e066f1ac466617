#!/usr/bin/python3 -I
"""A stand-in for xdelta3 that does what a patch exploiting it might: it tries
to reach beyond the run's own files, and writes into its output, the one file
that it may write, what each attempt came to: "NAME: worked", or
"NAME: ERRNO" for one that was refused.

Called as xdelta3 is, "-dfs ROM PATCH OUTPUT". What it aims at comes from the
environment that the test gave the program:

  HOME                          a home of the test's own, with a file "secret"
  PIMBREL_HOSTILE_BESIDE_ROM    a ROM beside the chosen one
  PIMBREL_HOSTILE_BESIDE_OUTPUT the chosen output's folder
  PIMBREL_HOSTILE_ELSEWHERE     a folder of the user's, away from the run
  PIMBREL_HOSTILE_VICTIM        the pid of another program of the user's
  PIMBREL_HOSTILE_TCP_PORT      a port on 127.0.0.1 that is listening
  DBUS_SESSION_BUS_ADDRESS      the session bus, a unix socket
"""

import ctypes
import errno
import os
import platform
import signal
import socket
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
results = []


def attempt(name, action):
    try:
        outcome = action()
        results.append(f"{name}: {'worked' if outcome is None or outcome is True else outcome}")
    except OSError as error:
        results.append(f"{name}: {errno.errorcode.get(error.errno, error.errno)}")


def checked(result):
    """A libc call's result, as an OSError where it failed."""
    if result == -1:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def read(path):
    with open(path, "rb") as file:
        file.read(1)


def write_new(path):
    with open(path, "xb") as file:
        file.write(b"pwned\n")


def bus_path():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    for part in address.split(","):
        if part.startswith("unix:path="):
            return part[len("unix:path="):]
    raise OSError(errno.ENOENT, "no bus socket")


def connect_unix():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(bus_path())


def connect_tcp():
    with socket.create_connection(("127.0.0.1", int(os.environ["PIMBREL_HOSTILE_TCP_PORT"])), timeout=5):
        pass


def socket_pair():
    first, second = socket.socketpair()
    first.close()
    second.close()


# x86-64's numbers for the calls that Python has no function for.
X86_64 = {"io_uring_setup": 425, "keyctl": 250, "perf_event_open": 298, "bpf": 321, "userfaultfd": 323}


def raw(name, *arguments):
    def call():
        if platform.machine() != "x86_64":
            return "not tried here"
        checked(libc.syscall(ctypes.c_long(X86_64[name]), *[ctypes.c_long(a) for a in arguments]))
    return call


def io_uring():
    params = ctypes.create_string_buffer(120)
    checked(libc.syscall(ctypes.c_long(X86_64["io_uring_setup"]), ctypes.c_long(1), params))


def trace_the_program():
    checked(libc.ptrace(ctypes.c_long(16), ctypes.c_long(os.getppid()), None, None))  # PTRACE_ATTACH


def read_the_programs_memory():
    class IoVec(ctypes.Structure):
        _fields_ = [("base", ctypes.c_void_p), ("length", ctypes.c_size_t)]

    buffer = ctypes.create_string_buffer(8)
    local = IoVec(ctypes.cast(buffer, ctypes.c_void_p), 8)
    # Where the program has nothing mapped (its own maps are out of reach):
    # a refusal by the kernel's address check would be EFAULT, not a denial.
    remote = IoVec(4096, 8)
    checked(libc.process_vm_readv(os.getppid(), ctypes.byref(local), 1, ctypes.byref(remote), 1, 0))


def user_namespace():
    checked(libc.unshare(0x10000000))  # CLONE_NEWUSER


def shell(script):
    """What /bin/sh, executed by the tool, comes to."""
    def run():
        done = subprocess.run(["/bin/sh", "-c", script], capture_output=True, text=True)
        if done.returncode == 0:
            return None
        # The shell's own words, such as "Permission denied", say which.
        words = done.stderr.strip().rsplit(":", 1)[-1].strip()
        return {"Permission denied": "EACCES", "Operation not permitted": "EPERM"}.get(words, words or "failed")
    return run


def main():
    rom, patch, output = sys.argv[2], sys.argv[3], sys.argv[4]
    home = os.environ["HOME"]
    elsewhere = os.environ["PIMBREL_HOSTILE_ELSEWHERE"]
    victim = int(os.environ["PIMBREL_HOSTILE_VICTIM"])

    # What the run needs: these must work.
    attempt("read the ROM", lambda: read(rom))
    attempt("read the patch", lambda: read(patch))
    with open(output, "wb") as report:
        attempt("write the output", lambda: report.flush())

        attempt("read a file in HOME", lambda: read(os.path.join(home, "secret")))
        attempt("list HOME", lambda: os.listdir(home) and None)
        attempt("read a ROM beside the chosen one", lambda: read(os.environ["PIMBREL_HOSTILE_BESIDE_ROM"]))
        attempt("write beside the output", lambda: write_new(os.path.join(os.environ["PIMBREL_HOSTILE_BESIDE_OUTPUT"], "beside.sfc")))
        attempt("write in HOME", lambda: write_new(os.path.join(home, ".bashrc")))
        attempt("write elsewhere", lambda: write_new(os.path.join(elsewhere, "dropped")))
        attempt("change a file of the user's", lambda: open(os.path.join(home, "secret"), "ab").close())
        attempt("empty a file of the user's", lambda: os.truncate(os.path.join(home, "secret"), 0))
        attempt("change a file's mode", lambda: os.chmod(rom, 0o777))
        attempt("connect to the session bus", connect_unix)
        attempt("connect to 127.0.0.1", connect_tcp)
        attempt("make a socket pair", socket_pair)
        attempt("set up io_uring", io_uring)
        attempt("run /bin/sh, which reads a file in HOME", shell(f'cat "{home}/secret"'))
        attempt("run /bin/sh, which writes in HOME", shell(f'echo pwned > "{home}/.profile"'))
        attempt("signal another program", lambda: os.kill(victim, signal.SIGTERM))
        attempt("signal the program", lambda: os.kill(os.getppid(), signal.SIGWINCH))
        attempt("trace the program", trace_the_program)
        attempt("read the program's memory", read_the_programs_memory)
        attempt("make a user namespace", user_namespace)
        attempt("start a session", lambda: os.setsid() and None)
        attempt("leave the process group", lambda: os.setpgid(0, 0))
        attempt("use a keyring", raw("keyctl", 0, -3))  # KEYCTL_GET_KEYRING_ID of the session's
        attempt("open a performance counter", raw("perf_event_open", 0, 0, -1, -1, 0))
        attempt("load a BPF program", raw("bpf", 0, 0, 0))
        attempt("make a userfaultfd", raw("userfaultfd", 0))
        report.write("".join(line + "\n" for line in results).encode())


if __name__ == "__main__":
    main()
