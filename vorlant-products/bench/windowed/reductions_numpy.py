#!/usr/bin/python3
"""numpy's reductions over the same shape as windowed_bench's: 48 hours of
1799 x 1059 points, 1 % NaN, stacked into one (48, N) array; one thread
(OPENBLAS/OMP limits do not matter: these ufuncs run on one thread).
Prints the medians of REPETITIONS in milliseconds as JSON (wall clock,
and processor time under "<name>_cpu")."""
import json
import sys
import time

import numpy as np

reps = int(sys.argv[1]) if len(sys.argv) > 1 else 5
rng = np.random.default_rng(1)
a = rng.uniform(0, 50, (48, 1799 * 1059))
a[rng.random(a.shape) < 0.01] = np.nan
out = {}
for name, f in (("sum", lambda: np.sum(a, axis=0)), ("max", lambda: np.fmax.reduce(a, axis=0)),
                ("min", lambda: np.fmin.reduce(a, axis=0))):
    times, cpu = [], []
    for _ in range(reps):
        t, c = time.perf_counter(), time.process_time()
        f()
        times.append(time.perf_counter() - t)
        cpu.append(time.process_time() - c)
    out[name] = sorted(times)[len(times) // 2] * 1000
    # Processor time too: on a machine shared with other work the wall
    # clock of a memory-bound loop moves with everybody else's load.
    out[name + "_cpu"] = sorted(cpu)[len(cpu) // 2] * 1000
print(json.dumps(out))
