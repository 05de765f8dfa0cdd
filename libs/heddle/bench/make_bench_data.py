#!/usr/bin/python3
"""Writes the inputs of the heddle benchmarks into OUTDIR with libhdf5 (h5py):

  goes_chunk.bin   one stored chunk of a GOES-like int16 field, 226 x 226,
                   shuffle + deflate as the ABI files store them
                   (read_direct_chunk)
  dense2000.h5     a group of 2000 links in dense storage
  goes_like.h5     a GOES-like full disk: /Rad, 5424 x 5424 int16 in
                   226 x 226 chunks, shuffle + deflate (level 1), as the ABI
                   files store their radiances (also a test fixture: the
                   fixture script imports write_goes_like)
  goes_like_copy{1,2,3}.h5  copies of it, one per reading thread

  make_bench_data.py OUTDIR
"""

import os
import shutil
import sys

import h5py
import numpy as np

GOES_SIZE = 5424
GOES_CHUNK = 226


def goes_field(n=GOES_SIZE, seed=3):
    """A smooth disk-like field with sensor noise: about 2:1 under deflate,
    like real radiances."""
    rng = np.random.default_rng(seed)
    y = np.arange(n, dtype=np.float32)[:, None]
    x = np.arange(n, dtype=np.float32)[None, :]
    field = 1000 + 300 * np.sin(x / 200.0) * np.cos(y / 300.0) + rng.normal(0, 6, (n, n)).astype(np.float32)
    return field.astype("<i2")


def write_goes_like(path, n=GOES_SIZE):
    with h5py.File(path, "w") as f:
        f.create_dataset("Rad", data=goes_field(n), chunks=(GOES_CHUNK, GOES_CHUNK), shuffle=True, compression="gzip",
                         compression_opts=1)


def main(out):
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
    write_goes_like(os.path.join(out, "goes_like.h5"))
    for i in (1, 2, 3):
        shutil.copyfile(os.path.join(out, "goes_like.h5"), os.path.join(out, f"goes_like_copy{i}.h5"))


if __name__ == "__main__":
    main(sys.argv[1])
