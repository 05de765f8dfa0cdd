#!/usr/bin/env python3
"""Writes the hand-made fuzz regression seeds of hostile sizes into a folder
(default: the regressions folder beside this script):

  groups_beyond_data.grib2     215 octets: second-order spatial differencing
      declaring 99 999 999 groups whose references, widths and lengths take
      8 bits each (300 MB of descriptors in 8 octets of data), which cost
      seconds of CPU looping once per group;
  constant_huge_grid.grib2     179 octets: a constant field on a 10000 x 9999
      latitude/longitude grid, which filled 785 MB.
"""
import pathlib
import struct
import sys


def section(number, body):
    return struct.pack(">IB", 5 + len(body), number) + body


def message(*sections):
    body = b"".join(sections)
    total = 16 + len(body) + 4
    return b"GRIB" + b"\0\0" + bytes([0, 2]) + struct.pack(">Q", total) + body + b"7777"


def identification():
    # centre 7, sub-centre 0, master tables 2, local 1, significance 1,
    # 2024-05-17 12:00:00, production status 0, type 1
    return section(1, struct.pack(">HHBBBHBBBBBBB", 7, 0, 2, 1, 1, 2024, 5, 17, 12, 0, 0, 0, 1))


def latlon_grid(nx, ny):
    body = struct.pack(">BIBBH", 0, nx * ny, 0, 0, 0)       # source, points, list octets, list meaning, template 3.0
    body += struct.pack(">BBIBIBIII", 6, 0, 0, 0, 0, 0, 0, nx, ny)  # earth shape ... nx, ny
    body += struct.pack(">II", 0, 0)                         # basic angle, subdivisions
    body += struct.pack(">iiB", 90_000_000, 0, 48)            # lat1, lon1, resolution flags
    body += struct.pack(">iiII", -90_000_000, 359_900_000, 100_000, 100_000)  # lat2, lon2, di, dj
    body += bytes([0])                                        # scanning mode
    assert len(body) == 67
    return section(3, body)


def temperature_at_2m():
    body = struct.pack(">HH", 0, 0)                           # no coordinates, template 4.0
    body += bytes([0, 0, 2, 0, 96]) + struct.pack(">HBBI", 0, 0, 1, 0)   # TMP, forecast hour 0
    body += bytes([103, 0]) + struct.pack(">I", 2) + bytes([255, 0]) + struct.pack(">I", 0)
    assert len(body) == 29
    return section(4, body)


def no_bitmap():
    return section(6, bytes([255]))


def groups_beyond_data():
    # Template 5.3: reference 0, E = D = 0, group references of 8 bits,
    # 99 999 999 groups, widths 0 + 8 bits, lengths 0 + 1 x 8 bits, the last
    # group 10 long, second-order differences in 2 octets.
    body = struct.pack(">IH", 1_000_000, 3)
    body += struct.pack(">fhhBB", 0.0, 0, 0, 8, 0)
    body += bytes([1, 0]) + struct.pack(">II", 0, 0)
    body += struct.pack(">I", 99_999_999) + bytes([0, 8]) + struct.pack(">I", 0) + bytes([1])
    body += struct.pack(">I", 10) + bytes([8, 2, 2])
    assert len(body) == 44
    return message(identification(), latlon_grid(1000, 1000), temperature_at_2m(),
                   section(5, body), no_bitmap(), section(7, bytes(8)))


def constant_huge_grid():
    # Template 5.0 with 0 bits a value: the constant 280 on every point.
    body = struct.pack(">IH", 10000 * 9999, 0) + struct.pack(">fhhBB", 280.0, 0, 0, 0, 0)
    assert len(body) == 16
    return message(identification(), latlon_grid(10000, 9999), temperature_at_2m(),
                   section(5, body), no_bitmap(), section(7, b""))


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "regressions"
    out.mkdir(parents=True, exist_ok=True)
    for name, data in (("groups_beyond_data.grib2", groups_beyond_data()),
                       ("constant_huge_grid.grib2", constant_huge_grid())):
        (out / name).write_bytes(data)
        print(f"{name}: {len(data)} octets")


if __name__ == "__main__":
    main()
