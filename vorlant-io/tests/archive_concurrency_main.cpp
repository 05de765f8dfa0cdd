// Eight threads extract fields from, and read members of, the same
// archive files at once (NetCDF-4 on the HDF5 road and through the access
// layer, classic through the access layer). The reader and the HDF5 and
// NetCDF readers under it are instrumented in this program's build, so
// ThreadSanitizer sees every shared cache they touch.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/earth2_archive/reading.hpp"
#include "vorlant_io/field_loader.hpp"

namespace e2 = vorlant_io::earth2_archive;
using vorlant_core::CanonicalField;
using vorlant_core::VerticalSelector;

int main() {
    const char* dir = std::getenv("VORLANT_ARCHIVE_FIXTURES");
    const std::string base = std::string(dir ? dir : ".") + "/";
    const std::vector<vorlant_core::FieldSelector> selectors = {
        {CanonicalField::Temperature, VerticalSelector::height_above_ground(2), {}},
        {CanonicalField::RelativeHumidity, VerticalSelector::isobaric_hpa(850), {}},
        {CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}},
    };
    std::vector<vorlant_io::FieldWant> wants;
    for (const auto& s : selectors) wants.push_back(vorlant_io::FieldWant::of(s));
    // One NetCDF file opened by path and shared by every thread: its chunk
    // caches and metadata cells are the shared state.
    auto shared = e2::open_file({}, base + "quad_nc4.nc");
    if (!shared) {
        std::fprintf(stderr, "%s\n", shared.error().message().c_str());
        return 1;
    }
    const e2::Earth2DataFile quad{std::move(*shared)};
    constexpr int kThreads = 8;
    std::atomic<int> failures{0};
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 4; ++i) {
                    const std::string path = base + ((t + i) % 2 == 0 ? "global_nc4.nc" : "global_cdf2.nc");
                    auto out = vorlant_io::load_fields_from_bytes<float>(vorlant_core::ModelId::Aifs, {}, path, wants,
                                                                         vorlant_io::ReadAt{});
                    if (!out || out->fields.size() != 3) errors[t] = out ? "fields" : out.error().message();
                    const auto grid = e2::Earth2Grid::from_data_file(quad);
                    if (!grid) {
                        errors[t] = grid.error().message();
                        continue;
                    }
                    for (std::uint16_t k = 0; k < 4; ++k) {
                        if (!e2::read_2d_selected(quad, *grid, "t850", e2::Earth2EnsembleSelector::make_member(k))) {
                            errors[t] = "member";
                        }
                    }
                    if (!e2::read_2d_selected(quad, *grid, "u10m",
                                              e2::Earth2EnsembleSelector::make_statistic(e2::Earth2EnsembleStat::P50))) {
                        errors[t] = "statistic";
                    }
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            } catch (...) {
                errors[t] = "unknown exception";
            }
            if (!errors[t].empty()) ++failures;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        if (!errors[t].empty()) std::fprintf(stderr, "thread %d: %s\n", t, errors[t].c_str());
    }
    return failures.load() == 0 ? 0 : 1;
}
