// Draws the review maps of the derived lane from a real GFS file (Debian's
// python-grib-doc example, 2.5 degrees, 2011-01-10 12Z + 120 h): the file
// is served for the model's product by a local fetcher, the batch runs on an
// explicit cycle over CONUS at 800 x 600. Usage:
//   vorlant_products_derived_gallery GRIB2_FILE OUT_DIR
// Prints the report (with model) and writes the PNGs under their output names.

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "vorlant_products/derived/standalone_batch.hpp"

int main(int argc, char** argv) {
    using namespace vorlant_products::derived;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s GRIB2_FILE OUT_DIR\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    DerivedBatchRequest q;
    q.model = vorlant_core::ModelId::Gfs;
    q.date_yyyymmdd = "20110110";
    q.cycle_utc = 12;
    q.forecast_hour = 120;
    q.source = vorlant_core::SourceId::Aws;
    q.domain = vorlant_products::shared_context::DomainSpec{"conus", {-127.0, -65.0, 22.0, 52.0}};
    q.out_dir = argv[2];
    q.cache_root = std::filesystem::path(argv[2]) / "cache";
    q.use_cache = false;
    q.output_width = 800;
    q.output_height = 600;
    q.allow_large_heavy_domain = true;
    q.recipe_slugs = {"sbcape", "stp_fixed", "srh_0_3km", "sbecape"};
    DerivedStandaloneServices services;
    services.fetcher = [&bytes](const vorlant_io::FetchRequest& r, const std::filesystem::path&, bool)
        -> vorlant_base::Result<vorlant_io::cache::CachedFetchResult, vorlant_io::IoError> {
        vorlant_io::cache::CachedFetchResult out;
        out.result.bytes = bytes;
        out.result.source = vorlant_core::SourceId::Aws;
        out.result.url = "file://" + r.request.product;
        return out;
    };
    auto report = run_derived_batch(q, services);
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message().c_str());
        return 1;
    }
    std::fputs(derived_batch_report_json(*report, true).c_str(), stdout);
    return 0;
}
