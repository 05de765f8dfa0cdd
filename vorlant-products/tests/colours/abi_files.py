"""ABI CMIP files of one value, written with netCDF4 as GOES-East's CONUS
sector lays them out (the geometry of the satellite tests' fixtures), for
the satellite rows of the colour sweep."""

import netCDF4
import numpy as np

GRS80 = dict(a=6378137.0, b=6356752.31414, h=35786023.0)
NX, NY = 250, 150
X_RANGE, Y_RANGE = (-0.101332, 0.038612), (0.128212, 0.044268)
ANGLE_SCALE = 5.6e-05


def file_name(band):
    return f"OR_ABI-L2-CMIPC-M6C{band:02d}_G16_s20241231201171_e20241231203544_c20241231204012.nc"


def packing(band):
    """(scale_factor, add_offset, units) of the band's CMI codes 0-4095:
    reflectance factor for bands 1-6, brightness temperature (K) beyond."""
    if band <= 6:
        return 1.0 / 4000.0, 0.0, "1"
    return 0.1, 150.0, "K"


def band_values(band, first, last):
    """Codes whose values spread over the band's bar (first, last), none at
    either end; returned as the codes."""
    scale, offset, _ = packing(band)
    out = []
    for frac in (0.13, 0.37, 0.52, 0.71, 0.88):
        value = first + frac * (last - first)
        out.append(int(np.clip(round((value - offset) / scale), 1, 4094)))
    return out


def write_constant(path, band, code):
    """A CONUS scene whose every pixel holds `code`; returns the value the
    file stands for (unpacked in float64, rounded to float32 as the readers
    unpack it)."""
    scale, offset, units = packing(band)
    ds = netCDF4.Dataset(path, "w", format="NETCDF4")
    ds.createDimension("x", NX)
    ds.createDimension("y", NY)
    for name, n, (first, last) in (("x", NX, X_RANGE), ("y", NY, Y_RANGE)):
        centre = (first + last) / 2.0
        codes = np.round((np.linspace(first, last, n) - centre) / ANGLE_SCALE).astype(np.int16)
        v = ds.createVariable(name, "i2", (name,))
        v.scale_factor = np.float32(ANGLE_SCALE)
        v.add_offset = np.float32(centre)
        v.units = "rad"
        v.set_auto_maskandscale(False)
        v[:] = codes
    cmi = ds.createVariable("CMI", "i2", ("y", "x"), zlib=True, fill_value=np.int16(-1))
    cmi._Unsigned = "true"
    cmi.valid_range = np.array([0, 4095], dtype=np.int16)
    cmi.scale_factor = np.float32(scale)
    cmi.add_offset = np.float32(offset)
    cmi.units = units
    cmi.set_auto_maskandscale(False)
    cmi[:] = np.full((NY, NX), code, dtype=np.int16)
    proj = ds.createVariable("goes_imager_projection", "i4")
    proj.perspective_point_height = GRS80["h"]
    proj.semi_major_axis = GRS80["a"]
    proj.semi_minor_axis = GRS80["b"]
    proj.longitude_of_projection_origin = -75.0
    proj.sweep_angle_axis = "x"
    ds.close()
    return float(np.float32(code * np.float64(np.float32(scale)) + np.float64(np.float32(offset))))
