#!/usr/bin/python3
"""Writes the inputs of the heddle benchmarks into OUTDIR with libhdf5 (h5py):

  goes_chunk.bin   one stored chunk of a GOES-like int16 field, 226 x 226,
                   shuffle + deflate as the ABI files store them
                   (read_direct_chunk)
  dense2000.h5     a group of 2000 links in dense storage

  make_bench_data.py OUTDIR
"""

import os
import sys

import h5py
import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(3)
y, x = np.mgrid[0:226, 0:226]
field = 1000 + 300 * np.sin(x / 20.0) * np.cos(y / 30.0) + rng.normal(0, 6, (226, 226))
with h5py.File(os.path.join(out, "goes.h5"), "w") as f:
    ds = f.create_dataset("Rad", data=field.astype("<i2"), chunks=(226, 226), shuffle=True, compression="gzip",
                          compression_opts=1)
    mask, raw = ds.id.read_direct_chunk((0, 0))
with open(os.path.join(out, "goes_chunk.bin"), "wb") as f:
    f.write(raw)
with open(os.path.join(out, "goes_chunk_decoded.bin"), "wb") as f:
    f.write(field.astype("<i2").tobytes())
with h5py.File(os.path.join(out, "dense2000.h5"), "w", libver=("v108", "v108")) as f:
    g = f.create_group("big")
    for i in range(2000):
        g.create_group(f"member_{i:04d}")
