"""Child processes of the campaign: started with their output in a file, ended by pid.

Each child gets SIGKILL when the campaign itself dies, so no peer outlives a run."""

import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
PYTHON = "/usr/bin/python3"  # Debian's, where python3-pymodbus and paho live
HERE = os.path.dirname(os.path.abspath(__file__))


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Child:
    def __init__(self, name, argv, output):
        self.name = name
        self.argv = argv
        self.output = output
        self.process = None

    def start(self):
        out = open(self.output, "ab")
        self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        out.close()

    @property
    def pid(self):
        return self.process.pid if self.process else None

    def running(self):
        return self.process is not None and self.process.poll() is None

    def signal(self, number):
        if self.running():
            os.kill(self.process.pid, number)

    def wait(self, seconds):
        """The exit code, or None when it still runs after `seconds`."""
        if self.process is None:
            return None
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        """SIGKILL, also to a stopped process, and reap it."""
        if self.running():
            os.kill(self.process.pid, signal.SIGKILL)
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.wait()

    def stop(self, seconds=10):
        """SIGTERM, then SIGKILL after `seconds`; the exit code of the first."""
        if not self.running():
            return self.process.returncode if self.process else None
        os.kill(self.process.pid, signal.SIGCONT)
        os.kill(self.process.pid, signal.SIGTERM)
        code = self.wait(seconds)
        if code is None:
            self.kill()
        return code


def wait_until(condition, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
