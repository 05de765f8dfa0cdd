"""The loopback GOES archive of the request tests: the ABI fixture files of
the satellite tests (written by their netCDF4/h5py script) under archive keys,
served by their object-store stand-in over HTTPS with a certificate from a
test CA made here with openssl."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

from conftest import REPO

SATELLITE_FIXTURES = REPO / "vorlant-products/tests/satellite/fixtures"
CONUS = "OR_ABI-L2-CMIPC-M6C13_G16_s20241231201171_e20241231203544_c20241231204012.nc"
HOSTS = ",".join(f"DNS:noaa-goes{n}.localhost" for n in (16, 17, 18, 19))


def make_certificates(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2", "-subj", "/CN=vorlant request test CA", "-addext",
        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{d}/srv.key", "-out",
        f"{d}/srv.csr", "-subj", "/CN=localhost")
    pathlib.Path(d, "ext.cnf").write_text(f"subjectAltName=DNS:localhost,{HOSTS},IP:127.0.0.1\n"
                                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", f"{d}/srv.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key", "-CAcreateserial",
        "-out", f"{d}/srv.pem", "-days", "2", "-extfile", f"{d}/ext.cnf")


class GoesStore:
    def __init__(self, base):
        self.base = pathlib.Path(base)
        self.fixtures = self.base / "fixtures"
        subprocess.run([sys.executable, str(SATELLITE_FIXTURES / "make_abi_glm.py"), str(self.fixtures)], check=True,
                       capture_output=True)
        make_certificates(self.base)
        self.root = self.base / "buckets"
        self.script_path = self.base / "script.json"
        self.log = self.base / "requests.log"
        self.script_path.write_text("{}")
        self.process = subprocess.Popen(
            [sys.executable, str(SATELLITE_FIXTURES / "object_store.py"), "--root", str(self.root), "--script",
             str(self.script_path), "--log", str(self.log), "--tls", str(self.base / "srv.pem"),
             str(self.base / "srv.key"), "--lifetime", "600"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.generation = 0

    def env(self):
        return {"VORLANT_GOES_ENDPOINT": f"https://{{bucket}}.localhost:{self.port}",
                "VORLANT_CA_BUNDLE": str(self.base / "ca.pem"), "VORLANT_GOES_TIMEOUT_SECONDS": "20"}

    def put_conus(self, stamp):
        """The CONUS band-13 fixture as a GOES-16 scan starting at `stamp`."""
        name = CONUS.replace("s20241231201171", "s" + stamp)
        target = self.root / "noaa-goes16/ABI-L2-CMIPC" / stamp[:4] / stamp[4:7] / stamp[7:9] / name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.fixtures / CONUS, target)

    def script(self, script):
        self.generation += 1
        self.script_path.write_text(json.dumps({**script, "generation": self.generation}))

    def box(self):
        """A box inside the fixture's coverage, from pyproj's pixel positions."""
        lat = np.fromfile(str(self.fixtures / CONUS) + ".lat.f32", dtype="<f4").reshape(-1, 250)
        lon = np.fromfile(str(self.fixtures / CONUS) + ".lon.f32", dtype="<f4").reshape(-1, 250)
        la = [float(lat[60, 100]), float(lat[90, 160])]
        lo = [float(lon[60, 100]), float(lon[90, 160])]
        return [min(lo), max(lo), min(la), max(la)]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
