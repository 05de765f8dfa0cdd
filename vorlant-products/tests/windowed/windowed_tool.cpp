// A command-line face of the windowed computation and report for the Python
// tests (test_windowed_vs_numpy.py), which compare it with numpy and read
// its JSON with Python's json.
//
//   windowed_tool compute SLUG F NX NY DIR OUT
//       computes the product at forecast hour F from the hourly files in DIR
//       (f64 little-endian, nx * ny values each):
//         apcp_{h}_{len}.f64   an APCP window of `len` hours at hour h
//         uh_{h}.f64, wind_{h}.f64   the one-hour maxima of hour h
//         t2_{h}.f64, rh_{h}.f64, td_{h}.f64   the 2 m snapshot of hour h
//       writes the field's f32 values to OUT and prints units, strategy,
//       contributing hours and window length as one JSON line; a product that
//       cannot be made prints "blocked: {reason}" and exits with 2
//   windowed_tool report-json
//       prints a fixed report with every optional member both present and absent

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/json.hpp"
#include "vorlant_products/windowed/batch.hpp"
#include "vorlant_products/windowed/batch_json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products::windowed;
using namespace vorlant_products::windowed_decoder;

// Returning 1 lets callers end with `return fail(...)`. The text goes to stderr, which leaves
// stdout to the JSON or "blocked" line, and status 1 stays distinct from the 2 of a blocked
// product.
int fail(const std::string& text) {
    std::fprintf(stderr, "windowed_tool: %s\n", text.c_str());
    return 1;
}

// Gives nullopt when the file cannot be opened; an empty file gives an empty vector. The byte
// count is divided down to whole doubles, so 20 bytes yield two values and the last four are left
// out of the copy. The bytes are taken in the host's order.
std::optional<std::vector<double>> read_f64(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    return values;
}

// Sorts the directory's files into per-hour maps by file name, then runs the computation once over
// them all. Returns 0 after writing OUT and the JSON line, 2 for a blocked product, and 1 for an
// unknown slug or a file that cannot be opened.
int compute(std::string_view slug_text, int forecast_hour, std::size_t nx, std::size_t ny, const fs::path& dir,
            const fs::path& out_path) {
    const auto product = windowed_product_from_slug(slug_text);
    if (!product) return fail(fmt::format("unknown product {}", slug_text));
    DecodedHours<HrrrApcpDecode> apcp;
    DecodedHours<HrrrUhDecode> uh;
    DecodedHours<HrrrWind10mMaxDecode> wind;
    DecodedHours<HrrrSurfaceSnapshotDecode> snapshot;
    // The iteration order is unspecified, so nothing below may depend on which file comes first.
    // Each entry is read before its name is examined, so one that cannot be opened ends the run
    // whatever it is called.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().stem().string();
        const auto values = read_f64(entry.path());
        if (!values) return fail(fmt::format("cannot read {}", entry.path().string()));
        unsigned hour = 0;
        unsigned length = 0;
        // Room for the seven characters that `%7[...]` allows plus the terminating null; the two
        // sizes must change together.
        char kind[8] = {};
        // This pattern has to be tried first: "apcp_12_6" gives hour 12 and length 6 here, but
        // would also satisfy the looser pattern below as kind "apcp", hour 12.
        if (std::sscanf(name.c_str(), "apcp_%u_%u", &hour, &length) == 2) {
            // Files of one hour share an entry: apcp_12_1 and apcp_12_6 both land in the windows
            // of hour 12, and `try_emplace` leaves an existing entry as it is.
            auto& windows = apcp.try_emplace(static_cast<std::uint16_t>(hour), HrrrApcpDecode{}).first->second->windows;
            windows.push_back({static_cast<std::uint16_t>(length), *values});
            // Sorting by length after each insertion makes the order of the windows independent of
            // the directory's.
            std::sort(windows.begin(), windows.end(),
                      [](const auto& a, const auto& b) { return a.window_hours < b.window_hours; });
        } else if (std::sscanf(name.c_str(), "%7[a-z0-9]_%u", kind, &hour) == 2) {
            const auto h = static_cast<std::uint16_t>(hour);
            const std::string_view k = kind;
            if (k == "uh") uh.try_emplace(h, HrrrUhDecode{{{1, *values}}});
            if (k == "wind") wind.try_emplace(h, HrrrWind10mMaxDecode{{{1, *values}}});
            // The t2, rh and td files of an hour fill one shared snapshot, in whatever order they
            // arrive. An hour with only a uh or wind file gets an entry too, with none of the
            // three assigned.
            auto& snap = *snapshot.try_emplace(h, HrrrSurfaceSnapshotDecode{}).first->second;
            if (k == "t2") snap.t2_k = *values;
            if (k == "rh") snap.rh2_pct = *values;
            if (k == "td") snap.td2_k = *values;
        }
    }
    vorlant_core::LatLonGrid grid;
    grid.nx = nx;
    grid.ny = ny;
    // Both coordinate arrays need nx * ny entries, so a 3 by 2 grid gets six of each, all at the
    // same point.
    grid.lat.assign(nx * ny, 40.0f);
    grid.lon.assign(nx * ny, -100.0f);
    const WindowedDecodes decodes{apcp, uh, wind, snapshot};
    const auto computed = compute_windowed_product(*product, static_cast<std::uint16_t>(forecast_hour), grid, decodes);
    if (!computed) {
        // Returning here comes before OUT is opened, so a blocked product leaves that file
        // untouched.
        std::printf("blocked: %s\n", computed.error().c_str());
        return 2;
    }
    const auto& values = computed->field.values;
    // The temporary stream is closed at the end of this statement, before the JSON line is
    // printed.
    std::ofstream(out_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    const auto& m = computed->metadata;
    // Doubled braces print as single ones. The window length goes in unquoted, as a number or as
    // JSON's null, so hours 7 and 8 with no window end in `"hours": [7, 8], "window_hours":
    // null}`.
    std::printf("%s\n", fmt::format(R"({{"units": "{}", "strategy": "{}", "hours": [{}], "window_hours": {}}})",
                                    computed->field.units, m.strategy, fmt::join(m.contributing_forecast_hours, ", "),
                                    m.window_hours ? fmt::format("{}", *m.window_hours) : "null")
                            .c_str());
    return 0;
}

// Everything follows from the hour, so repeated runs agree. The key pads it to three digits and
// the URL to two: hour 7 gives f007, f07 and a length of 1007.
PublishedFetchIdentity identity(std::uint16_t hour) {
    PublishedFetchIdentity f;
    f.fetch_key = fmt::format("hrrr:20240101:06z:f{:03}:sfc->sfc", hour);
    f.planned_family = "sfc";
    f.request.model = vorlant_core::ModelId::Hrrr;
    f.request.cycle = vorlant_core::CycleSpec::make("20240101", 6).value();
    f.request.forecast_hour = hour;
    f.request.product = "sfc";
    f.resolved_source = vorlant_core::SourceId::Aws;
    f.resolved_url = fmt::format("https://example.invalid/hrrr.t06z.wrfsfcf{:02}.grib2", hour);
    f.resolved_family = "sfc";
    f.bytes_len = 1000u + hour;
    f.bytes_sha256 = std::string(64, 'a');
    return f;
}

// The cache flag follows the hour's parity, so hours 12 and 7 show it both true and false. Without
// an identity, `input_fetch` keeps its default.
HrrrWindowedHourFetchInfo hour_fetch(std::uint16_t hour, bool with_identity) {
    HrrrWindowedHourFetchInfo h;
    h.hour = hour;
    h.planned_product = "sfc";
    h.fetched_product = "sfc";
    h.requested_source = vorlant_core::SourceId::Aws;
    h.resolved_source = vorlant_core::SourceId::Aws;
    h.resolved_url = fmt::format("https://example.invalid/hrrr.t06z.wrfsfcf{:02}.grib2", hour);
    h.fetch_cache_hit = hour % 2 == 0;
    if (with_identity) h.input_fetch = identity(hour);
    return h;
}

// No clock, file or argument is read, so the printed text can change only with these values or the
// serializer.
int report_json() {
    HrrrWindowedBatchReport r;
    r.model = vorlant_core::ModelId::HrrrAk;
    r.date_yyyymmdd = "20240101";
    r.cycle_utc = 6;
    r.forecast_hour = 12;
    r.source = vorlant_core::SourceId::Aws;
    r.domain = {"conus", {-127.0, -65.0, 22.0, 52.0}};
    auto& t = r.shared_timing;
    // The four timings differ, so two members exchanged in the JSON would show.
    t.fetch_geometry_ms = 11;
    t.decode_geometry_ms = 12;
    t.project_ms = 13;
    t.compute_products_ms = 14;
    t.geometry_fetch_cache_hit = true;
    t.surface_hours_loaded = {7, 8, 12};
    t.geometry_fetch = vorlant_products::hrrr::HrrrFetchRuntimeInfo{"sfc", "sfc", "https://example.invalid/g",
                                                                     vorlant_core::SourceId::Aws,
                                                                     vorlant_core::SourceId::Nomads};
    // Hour 12 stands before hour 7, so a serializer that sorted the fetches would change the
    // output.
    t.surface_hour_fetches = {hour_fetch(12, true), hour_fetch(7, false)};
    // The two products cover both forms of the window length: 6 here, none for the total below.
    r.products.push_back({HrrrWindowedProduct::Qpf6h, "/out/vorlant_hrrr_ak_20240101_6z_f012_conus_qpf_6h.png",
                          {0, 40, 40, std::nullopt}, {"direct APCP 6h accumulation", {12}, 6}});
    r.products.push_back({HrrrWindowedProduct::QpfTotal, "/out/vorlant_hrrr_ak_20240101_6z_f012_conus_qpf_total.png",
                          {0, 41, 41, std::nullopt}, {"sum of all available hourly APCP increments", {1, 2, 3}, std::nullopt}});
    r.blockers.push_back({"24-h QPF requires forecast hour >= 24", HrrrWindowedProduct::Qpf24h});
    r.total_ms = 99;
    std::printf("%s\n", vorlant_base::json::to_pretty_text(r).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    // The program name is already dropped, so seven counts the word "compute" and its six
    // operands. F, NX and NY must begin with a number, since `std::stoi` and `std::stoul` throw
    // otherwise.
    if (args.size() == 7 && args[0] == "compute") {
        return compute(args[1], std::stoi(std::string(args[2])), std::stoul(std::string(args[3])),
                       std::stoul(std::string(args[4])), args[5], args[6]);
    }
    if (args.size() == 1 && args[0] == "report-json") return report_json();
    return fail("usage: windowed_tool compute SLUG F NX NY DIR OUT | report-json");
}
