#!/usr/bin/python3
"""The derived batch report documents read back by Python's json module,
keeping key order (object_pairs_hook): the top-level, shared-timing, memory
profile, heavy timing, recipe and blocker keys in the order users read them,
the keys left out when empty, and the RRFS-A memory profile recomputed here
from the records the C++ test builds (batch_report_test.cpp, profile_pair)."""

import json
import pathlib
import sys
import unittest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

TOP = ["model", "date_yyyymmdd", "cycle_utc", "forecast_hour", "source", "domain", "input_fetches",
       "shared_timing", "recipes", "source_mode", "blockers", "native_thermo_artifacts", "total_ms"]
SHARED = ["fetch_decode", "compute_ms", "project_ms", "native_extract_ms", "native_compare_ms", "memory_profile",
          "heavy_timing"]
FETCH_DECODE = ["fetch_surface_ms", "fetch_pressure_ms", "decode_surface_ms", "decode_pressure_ms",
                "fetch_surface_cache_hit", "fetch_pressure_cache_hit", "decode_surface_cache_hit",
                "decode_pressure_cache_hit", "surface_fetch", "pressure_fetch"]
MEMORY = ["source_grid_nx", "source_grid_ny", "cropped_grid_nx", "cropped_grid_ny", "crop_x_start", "crop_x_end",
          "crop_y_start", "crop_y_end", "surface_fetch_bytes_len", "pressure_fetch_bytes_len",
          "cropped_surface_decoded_bytes_estimate", "cropped_pressure_decoded_bytes_estimate",
          "cropped_decoded_total_bytes_estimate", "pressure_level_count", "thermo_volume_points",
          "compute_recipe_count", "needs_volume", "needs_height_agl", "canonical_pressure_3d_pa_bytes_estimate",
          "canonical_height_agl_3d_bytes_estimate", "canonical_shared_volume_work_bytes_estimate"]
HEAVY = ["full_cells", "cropped_cells", "pressure_levels", "crop_kind", "crop_ms", "prepare_height_agl_ms",
         "broadcast_pressure_ms", "pressure_3d_bytes", "ecape_triplet_ms", "severe_fields_ms", "render_ms",
         "total_ms"]
RECIPE = ["recipe_slug", "title", "source_route", "output_path", "content_identity", "input_fetch_keys", "timing"]
TIMING = ["render_to_image_ms", "data_layer_draw_ms", "overlay_draw_ms", "render_state_prep_ms", "png_encode_ms",
          "file_write_ms", "render_ms", "total_ms", "state_timing", "image_timing"]
BLOCKER = ["recipe_slug", "source_route", "reason"]
NATIVE = ["recipe_slug", "source_route", "semantics", "auto_eligible", "native_label", "native_detail",
          "native_fetch_product"]


def load(name):
    return json.loads((FIXTURES / name).read_text(), object_pairs_hook=lambda pairs: pairs)


def keys(pairs):
    return [k for k, _ in pairs]


def get(pairs, key):
    return dict(pairs)[key]


def subsequence(present, order):
    """The keys present, in the order given."""
    return [k for k in order if k in present]


class ReportJson(unittest.TestCase):
    def check_order(self, pairs, order):
        present = keys(pairs)
        self.assertEqual(present, subsequence(present, order))
        self.assertEqual(len(present), len(set(present)))

    def test_full_document(self):
        doc = load("report_full.json")
        self.assertEqual(keys(doc), TOP)
        shared = get(doc, "shared_timing")
        self.assertEqual(keys(shared), SHARED)
        self.assertEqual(keys(get(shared, "fetch_decode")), FETCH_DECODE)
        self.assertEqual(keys(get(shared, "memory_profile")), MEMORY)
        self.assertEqual(keys(get(shared, "heavy_timing")), HEAVY)
        self.assertEqual(get(shared, "native_compare_ms"), 0)
        recipe = get(doc, "recipes")[0]
        self.assertEqual(keys(recipe), RECIPE)
        self.assertEqual(keys(get(recipe, "timing")), TIMING)
        self.assertEqual(keys(get(recipe, "content_identity")), ["bytes_len", "sha256"])
        self.assertEqual(keys(get(doc, "blockers")[0]), BLOCKER)
        self.assertEqual(keys(get(doc, "native_thermo_artifacts")[0]), NATIVE)
        self.assertEqual(keys(get(doc, "domain")), ["slug", "bounds"])

    def test_left_out_keys(self):
        doc = load("report_left_out.json")
        # The blockers are kept, empty: a caller reads them alike on success.
        self.assertEqual(keys(doc), [k for k in TOP if k not in ("model", "native_thermo_artifacts")])
        self.assertEqual(get(doc, "blockers"), [])
        self.assertIsNone(get(doc, "source"))
        self.assertEqual(keys(get(doc, "shared_timing")),
                         ["compute_ms", "project_ms", "native_extract_ms", "native_compare_ms"])

    def test_blockers_only(self):
        doc = load("report_blockers_only.json")
        self.check_order(doc, TOP)
        self.assertNotIn("native_thermo_artifacts", keys(doc))
        self.assertEqual(get(doc, "total_ms"), 0)
        self.assertEqual(get(doc, "date_yyyymmdd"), "20240115")  # the loaded plan's, not the request's
        self.assertEqual(get(doc, "input_fetches"), [])
        self.assertEqual(get(doc, "recipes"), [])
        shared = get(doc, "shared_timing")
        self.assertEqual(keys(shared), ["compute_ms", "project_ms", "native_extract_ms", "native_compare_ms"])
        self.assertTrue(all(v == 0 for _, v in shared))
        for blocker in get(doc, "blockers"):
            self.assertEqual(keys(blocker), BLOCKER)
            self.assertEqual(get(blocker, "source_route"), "blocked_no_fast_route")

    def test_memory_profile_recomputed(self):
        profile = dict(get(get(load("report_full.json"), "shared_timing"), "memory_profile"))
        # profile_pair: 6 x 5 cells, 4 levels; surface natives SBCAPE and PBL
        # height; pressure omega and cloud ice; compute list vpd_2m, srh_0_1km.
        nx, ny, nlev = 6, 5, 4
        npts = nx * ny
        surface = 8 * (8 + 2) * npts + 1
        pressure = 8 * (nlev + 5 * nlev * npts + 2 * nlev * npts)
        volume = nlev * nx * ny
        needs_volume = False  # neither vpd_2m nor srh_0_1km lifts a parcel
        needs_height = True   # srh_0_1km
        expected = {
            "source_grid_nx": 40, "source_grid_ny": 30, "cropped_grid_nx": 6, "cropped_grid_ny": 5,
            "crop_x_start": 10, "crop_x_end": 16, "crop_y_start": 20, "crop_y_end": 25,
            "surface_fetch_bytes_len": 123456, "pressure_fetch_bytes_len": 654321,
            "cropped_surface_decoded_bytes_estimate": surface,
            "cropped_pressure_decoded_bytes_estimate": pressure,
            "cropped_decoded_total_bytes_estimate": surface + pressure,
            "pressure_level_count": nlev, "thermo_volume_points": volume, "compute_recipe_count": 2,
            "needs_volume": needs_volume, "needs_height_agl": needs_height,
            "canonical_pressure_3d_pa_bytes_estimate": 8 * volume if needs_volume else 0,
            "canonical_height_agl_3d_bytes_estimate": 8 * volume if needs_height else 0,
        }
        expected["canonical_shared_volume_work_bytes_estimate"] = (
            expected["canonical_pressure_3d_pa_bytes_estimate"] + expected["canonical_height_agl_3d_bytes_estimate"])
        self.assertEqual(profile, expected)


if __name__ == "__main__":
    sys.exit(unittest.main())
