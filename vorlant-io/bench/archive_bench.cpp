// Times the local archive reader for scripts/bench-archive; the median
// seconds over the repetitions are printed as JSON.
//
//   archive_bench ENSEMBLE_FILE LEAD_FILE REPEATS
//
// member_plane: open the ensemble file (memory map) and read member 17 of
//   its [50, 721, 1440] float32 "t2m", put in grid order.
// percentiles: p10, p50 and p90 of the 50 members at every point, from the
//   member values already in memory.
// decode: the fields of the surface and pressure records (each level) of the
//   lead file by path, through the field loader's archive source.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/field_loader.hpp"
#include "vorlant_io/earth2_archive/reading.hpp"
#include "vorlant_base/testing/median_timing.hpp"

namespace {

namespace e2 = vorlant_io::earth2_archive;

using vorlant_base::testing::median_seconds;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: archive_bench ENSEMBLE_FILE LEAD_FILE REPEATS");
    const std::string ensemble = argv[1], lead = argv[2];
    const int repeats = std::atoi(argv[3]);
    double checksum = 0;

    auto first = e2::open_hdf5_mmap(ensemble);
    if (!first) die(first.error().message());
    const e2::Earth2DataFile ens_file{*first};
    auto grid = e2::Earth2Grid::from_data_file(ens_file);
    if (!grid) die(grid.error().message());

    const double member_plane = median_seconds(repeats, [&] {
        auto file = e2::open_hdf5_mmap(ensemble);
        if (!file) die(file.error().message());
        auto plane = e2::read_hdf5_2d(*file, *grid, "t2m", 17);
        if (!plane || !*plane) die(plane ? "t2m missing" : plane.error().message());
        checksum += (**plane)[12345];
    });

    auto dataset = first->dataset("t2m");
    if (!dataset) die(dataset.error().message());
    auto values = e2::read_hdf5_values_f64(*dataset);
    if (!values) die(values.error().message());
    const std::size_t members = 50;
    const std::size_t points = grid->points();
    const double percentiles = median_seconds(repeats, [&] {
        for (const auto stat : {e2::Earth2EnsembleStat::P10, e2::Earth2EnsembleStat::P50, e2::Earth2EnsembleStat::P90}) {
            checksum += e2::ensemble_statistic(*values, members, points, stat)[4321];
        }
    });

    using vorlant_io::FieldWant;
    using vorlant_io::Read;
    const auto each = [](Read r) { return FieldWant::of(r, FieldWant::Each::Level); };
    const FieldWant records[] = {FieldWant::of(Read::SurfacePressure),     FieldWant::of(Read::Temperature2m),
                                 FieldWant::of(Read::DewPoint2m),          FieldWant::of(Read::UWind10m),
                                 FieldWant::of(Read::VWind10m),            each(Read::IsobaricTemperature),
                                 each(Read::IsobaricSpecificHumidity),     each(Read::IsobaricUWind),
                                 each(Read::IsobaricVWind),                each(Read::IsobaricHeight),
                                 each(Read::IsobaricOmega)};
    const double decode = median_seconds(repeats, [&] {
        auto loaded = vorlant_io::load_fields_from_bytes<double>(vorlant_core::ModelId::Aifs, {}, lead, records, {});
        if (!loaded) die(loaded.error().message());
        for (const auto& f : loaded->fields) checksum += f.values[100];
    });
    std::printf("{\"member_plane\": %.6f, \"percentiles\": %.6f, \"decode\": %.6f, \"checksum\": %.3f}\n", member_plane,
                percentiles, decode, checksum);
}
