"""Shared by the Python benchmark runners (scripts/bench-* and the */bench/
runners they call): every timed process runs on the same CPUs, and comes
with its processor time (user + system, from os.wait4), wall time, peak
resident memory and minor page faults; the load average goes beside them.

BENCH_CPUS names the CPUs (a `taskset -c` list, default 0-3).
"""
import os
import subprocess
import time
from dataclasses import dataclass

CPUS = os.environ.get("BENCH_CPUS", "0-3")


def load_average():
    """The 1, 5 and 15 minute load averages as text."""
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def cpu_set(cpus):
    """The CPUs of a `taskset -c` list ("0-3", "0,2,5-6")."""
    out = set()
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        out.update(range(int(first), int(last or first) + 1))
    return out


def pin_self(cpus=CPUS):
    """Pins this process (and the processes it starts from now on) to the
    CPUs, for runners that time a peer in their own process."""
    os.sched_setaffinity(0, cpu_set(cpus))


@dataclass
class Figures:
    wall: float  # s
    cpu: float  # s, user + system
    user: float
    system: float
    peak_rss_mib: float
    minor_faults: int
    load: str  # at the start

    def text(self):
        return (f"processor {self.cpu:.2f} s ({self.user:.2f} + {self.system:.2f}), wall {self.wall:.2f} s, "
                f"peak RSS {self.peak_rss_mib:.0f} MiB, {self.minor_faults} minor faults, load {self.load}")


def run_pinned(cmd, cpus=CPUS, capture=False, **kwargs):
    """Runs cmd under `taskset -c cpus` and waits for it: (exit code, stdout,
    stderr, Figures). With capture, stdout and stderr are returned as text
    (else stdout goes nowhere and stderr to this process's). They are
    collected in files, so that the wait that reads the process's resource
    use is this one (a pipe's reader would have to wait for it first)."""
    import tempfile

    load = load_average()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        child = subprocess.Popen(["taskset", "-c", cpus] + [str(c) for c in cmd],
                                 stdout=out if capture else subprocess.DEVNULL, stderr=err if capture else None,
                                 **kwargs)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        texts = []
        for f in (out, err):
            f.seek(0)
            texts.append(f.read().decode(errors="replace") if capture else None)
    figures = Figures(wall, usage.ru_utime + usage.ru_stime, usage.ru_utime, usage.ru_stime, usage.ru_maxrss / 1024,
                      usage.ru_minflt, load)
    return child.returncode, texts[0], texts[1], figures
