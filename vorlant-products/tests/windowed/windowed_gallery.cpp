// The review maps of the windowed products: the 24 HRRR-like hourly files of
// fixtures/make_windowed_fixtures.py prepared at F024 (read straight from the
// fixture directory in place of an archive) and drawn over CONUS under the
// batch's own file names.
//
//   windowed_gallery FIXTURE_DIR OUTPUT_DIR

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "vorlant_products/windowed/batch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products::windowed;

}  // namespace

// The exit status is 2 for a wrong number of arguments, 1 when the preparation or the run fails,
// and 0 otherwise. Messages go to stderr, leaving stdout to the list of maps.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: windowed_gallery FIXTURE_DIR OUTPUT_DIR\n");
        return 2;
    }
    const fs::path fixtures = argv[1];
    const fs::path out = argv[2];
    // Only the forecast hour of a request picks the file; the directory and the flag are ignored,
    // as nothing is downloaded or cached here.
    const vorlant_products::gridded::ModelFileFetcher fetcher =
        [&](const vorlant_io::FetchRequest& r, const fs::path&,
            bool) -> vorlant_base::Result<vorlant_io::cache::CachedFetchResult, vorlant_io::IoError> {
        // The hour is padded to two digits, so hour 6 reads sfc_f06.grib2.
        const fs::path file = fixtures / fmt::format("sfc_f{:02}.grib2", r.request.forecast_hour);
        std::ifstream in(file, std::ios::binary);
        vorlant_io::cache::CachedFetchResult result;
        result.result.bytes = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        result.result.url = "file://" + file.string();
        result.result.source = vorlant_core::SourceId::Aws;
        return result;
    };
    HrrrWindowedBatchRequest request;
    request.date_yyyymmdd = "20240615";
    request.domain = {"conus", {-127.0, -65.0, 22.0, 52.0}};
    request.output_dir = out;
    request.cache_root = out / "cache";
    // Caching is off although a cache root is given, so every run reads the fixtures afresh.
    request.use_cache = false;
    // There is one product for each of three inputs: precipitation, UH and the 2 m snapshots. Hour
    // 24 below is just enough for the 0-24 h window.
    request.products = {HrrrWindowedProduct::Qpf24h, HrrrWindowedProduct::Uh25kmRunMax,
                        HrrrWindowedProduct::Temp2m0to24hMax};
    request.width = 1200;
    request.height = 900;
    request.forecast_hour = 24;
    // The run is stated outright, with the request's own date and cycle 0, so no search for a
    // latest run is needed.
    const vorlant_models::LatestAvailableRun run{vorlant_core::ModelId::Hrrr,
                                                 vorlant_core::CycleSpec::make("20240615", 0).value(),
                                                 vorlant_core::SourceId::Aws};
    // The clock starts before the preparation and is handed to the run below, so that the total
    // time covers both.
    const auto start = std::chrono::steady_clock::now();
    const auto prepared = prepare_hrrr_windowed_batch_with_context(request, run, fetcher);
    if (!prepared) {
        std::fprintf(stderr, "%s\n", prepared.error().message().c_str());
        return 1;
    }
    // A blocked product is reported and the run goes on with the prepared batch.
    for (const auto& b : prepared->blockers) std::fprintf(stderr, "blocked %s: %s\n", slug(b.product).data(), b.reason.c_str());
    const auto report = run_hrrr_windowed_batch_from_prepared_with_total_start(request, *prepared, start);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    for (const auto& p : report->products) std::printf("%s  %s\n", p.output_path.c_str(), p.metadata.strategy.c_str());
    return 0;
}
