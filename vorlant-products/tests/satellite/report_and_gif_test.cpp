// Report members and the batch report as Python's json reads them; the
// sequence GIF's refusals; the batch's product lists.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "support/loopback.hpp"
#include "vorlant_products/satellite/batch.hpp"
#include "vorlant_products/satellite/goes.hpp"
#include "vorlant_products/satellite/report_json.hpp"
#include "vorlant_products/satellite/sequence_gif.hpp"
#include "vorlant_render/png.hpp"

namespace {

namespace fs = std::filesystem;
namespace sat = vorlant_products::satellite;
using namespace std::chrono;

// The half second gives the start a fraction, while the scan end used in the report test falls on
// a whole second, so the JSON has to carry both forms.
const sat::UtcTime kScan = sys_days(year{2025} / June / 1) + hours(18) + minutes(1) + seconds(17) + milliseconds(500);

// Builds a filled-in artifact without touching the disk; png_path is only recorded. The kind
// follows from whether a band is given. The overlay corners run clockwise from the north-west,
// (-127, 44.5), and restate bounds, whose order is west, east, south, north; change both together.
sat::GoesSatelliteArtifact artifact(std::string product, std::optional<std::uint8_t> band, fs::path png) {
    sat::GoesSatelliteArtifact a;
    a.product = std::move(product);
    a.title = "T";
    a.kind = band ? "abi_single_band" : "abi_rgb_composite";
    a.band = band;
    a.satellite = "G19";
    a.scan_time_utc = a.product_time_utc = a.generated_at_utc = kScan;
    a.bounds = {-127, -111, 30, 44.5};
    a.png_path = std::move(png);
    a.mapbox_overlay.bounds = a.bounds;
    a.mapbox_overlay.coordinates = {{{-127, 44.5}, {-111, 44.5}, {-111, 30}, {-127, 30}}};
    a.mapbox_overlay.opacity = 0.78;
    a.mapbox_overlay.timestamp = kScan;
    return a;
}

// Fills the report with values that are hard to carry in JSON, writes it, and lets a Python script
// judge the file through its exit code. The same report is then altered twice, so the later checks
// depend on the changes made before them.
TEST(SatelliteReport, BatchReportAsPythonReadsIt) {
    kelvane_test::TempDir dir;
    sat::GoesSatelliteBatchReport r;
    r.skipped = true;
    r.scan_time_utc = kScan;
    r.scan_end_time_utc = sys_days(year{2025} / June / 1) + hours(18) + minutes(3) + seconds(50);
    // JSON has no literal for NaN, so the north bound makes the writer choose a form that Python's
    // reader still accepts.
    r.bounds = {-127, -111, 30, std::nan("")};
    // Channels go in as 2, 13, 1, not in rising order. Channel 13 gets 18446744073709551615, which
    // neither a signed 64-bit integer nor a double holds exactly, and only channel 2 has its last
    // member true.
    for (std::uint8_t c : {2, 13, 1}) r.channel_files[c] = {"k", "u", c == 13 ? UINT64_MAX : 1, "lm", dir / "f.nc", c == 2};
    r.artifacts = {artifact("goes_geocolor", std::nullopt, "a.png"), artifact("goes_abi_band_07", 7, "b.png")};
    r.timing.total_ms = 1234;
    const fs::path file = dir / "vorlant_satellite_report.json";
    ASSERT_TRUE(sat::write_batch_report(file, r));
    // A non-zero exit prints the whole report with the failure, since the temporary directory may
    // be gone afterwards.
    EXPECT_EQ(kelvane_test::run_program({"/usr/bin/python3", SATELLITE_CHECK_REPORT, file.string()}), 0)
        << kelvane_test::read_file(file);
    const std::string text = kelvane_test::read_file(file);
    EXPECT_EQ(text.back(), '}');  // no final newline
    // An unset GIF path leaves the key out altogether; it is not written as null. Once the path is
    // set below, the key must appear.
    EXPECT_EQ(text.find("sequence_gif_path"), std::string::npos);

    r.sequence_gif_path = dir / "goes_satellite_sequence.gif";
    r.report_path = file;
    const auto with_gif = sat::batch_report_json(r);
    ASSERT_TRUE(with_gif);
    EXPECT_NE(with_gif->find("\"sequence_gif_path\": "), std::string::npos);

    // A path JSON cannot carry stops the whole report; no file is written.
    r.artifacts[1].png_path = "bad\xff.png";
    // A second file name is needed because the first report already exists and would defeat the
    // check that nothing was written.
    const fs::path other = dir / "other.json";
    auto refused = sat::write_batch_report(other, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(other));
    // The fraction is written in groups of three digits, as many as the value needs: one
    // microsecond gives six digits, seven nanoseconds give nine.
    EXPECT_EQ(sat::rfc3339(sys_days(year{2025} / June / 1) + microseconds(1)), "2025-06-01T00:00:00.000001Z");
    EXPECT_EQ(sat::rfc3339(sys_days(year{2025} / June / 1) + nanoseconds(7)), "2025-06-01T00:00:00.000000007Z");
}

// Goes through the refusals in turn, no artifacts, no repeated product, unusable frames, and then
// the conversion of delays.
TEST(SequenceGif, RefusalsAndDelays) {
    kelvane_test::TempDir dir;
    const fs::path gif = dir / "out" / "goes_satellite_sequence.gif";
    auto none = sat::write_sequence_gif({}, gif, 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "cannot build GOES sequence GIF without artifacts");
    // Each product once: no animation.
    auto once = sat::write_sequence_gif({artifact("goes_geocolor", std::nullopt, "a.png"),
                                         artifact("goes_abi_band_13", 13, "b.png")},
                                        gif, 100);
    // Two artifacts are not enough, because frames are counted per product and each product here
    // has one. Nothing in this test creates a.png or b.png, so the count has to be reported ahead
    // of a missing frame.
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error().message(), "GOES sequence GIF requires at least two frames for one product");
    EXPECT_FALSE(fs::exists(gif));

    // A frame too wide for a GIF is refused from its header.
    const vorlant_render::RgbaImage wide(70000, 1, {1, 2, 3, 255});
    // GIF stores width and height in 16 bits, so 70000 cannot be expressed, while PNG allows it.
    // One row keeps the file small.
    const auto png = vorlant_render::render::encode_rgba_png_profile_with_options(wide, vorlant_render::PngEncodeOptions::Fast);
    kelvane_test::write_file(dir / "wide.png", std::string_view(reinterpret_cast<const char*>(png.bytes.data()), png.bytes.size()));
    auto too_wide = sat::read_png_frame(dir / "wide.png");
    ASSERT_FALSE(too_wide);
    EXPECT_NE(too_wide.error().message().find("at most 65535 pixels"), std::string::npos);
    // The name ends in .png but the bytes are a GIF signature, so the content must decide.
    kelvane_test::write_file(dir / "not.png", "GIF89a");
    EXPECT_FALSE(sat::read_png_frame(dir / "not.png"));

    struct Delay {
        std::uint32_t ms;
        std::uint16_t cs;
    };
    // GIF delays are 16-bit counts of hundredths of a second. 0 and 5 ms are raised to the minimum
    // of 2, 25 ms gives 2 and not 3, 180 ms gives 18, and from 655360 ms on the result stays at
    // 65535 and does not wrap.
    for (const Delay& d : {Delay{0, 2}, Delay{5, 2}, Delay{25, 2}, Delay{180, 18}, Delay{655359, 65535},
                           Delay{655360, 65535}, Delay{UINT32_MAX, 65535}})
        EXPECT_EQ(sat::gif_delay_cs(d.ms), d.cs) << d.ms;
}

// The image is a grid of 10 by 10 blocks, each 5 by 4 pixels. Red and green each step from 0 to
// 225 by 25, giving 100 distinct colours, which fit in one palette, so no colour may be
// approximated.
TEST(SequenceGif, FewColoursAreKeptExactly) {
    vorlant_render::RgbaImage image(50, 40);
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 50; ++x)
            image.set_pixel(x, y, {static_cast<std::uint8_t>((x / 5) * 25), static_cast<std::uint8_t>((y / 4) * 25), 7, 255});
    const auto q = sat::quantize_frame(image);
    ASSERT_LE(q.palette.size(), 256u);
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 50; ++x) {
            // Indices are stored row by row, one per pixel, so the factor 50 must equal the image
            // width. Palette entries hold no alpha.
            const auto c = q.palette[q.indices[y * 50 + x]];
            const auto p = image.pixel(x, y);
            ASSERT_EQ((std::array<std::uint8_t, 3>{p.r, p.g, p.b}), c);
        }
}

TEST(BatchProducts, DefaultsAndTheFullDiskReduction) {
    namespace batch = sat::batch;
    const auto defaults = batch::default_satellite_products();
    // The 16 single bands take positions 7 to 22, after seven other products; the checks below pin
    // both ends of that run.
    ASSERT_EQ(defaults.size(), 23u);
    EXPECT_EQ(defaults[1], "goes_glm_fed_geocolor");
    EXPECT_EQ(defaults[7], "goes_abi_band_01");
    EXPECT_EQ(defaults[22], "goes_abi_band_16");
    // Same products in another order: this shows that a request counts as the default list only
    // when the order matches too.
    std::vector<std::string> reordered = defaults;
    std::swap(reordered[0], reordered[1]);
    const std::vector<std::string> band13{"goes_abi_band_13"};
    struct Case {
        std::vector<std::string> requested;
        const char* product;
        bool allow;
        std::vector<std::string> want;
    };
    // The list shrinks to band 13 only if the product is full disk, large requests are not
    // allowed, and the request is empty or equal to the defaults. The product is compared without
    // regard to case or outer blanks. A reordered or explicit list passes unchanged, and an empty
    // product name is not full disk.
    for (const Case& c : {Case{{}, "ABI-L2-CMIPF", false, band13}, Case{{}, "ABI-L2-CMIPF", true, defaults},
                          Case{{}, "ABI-L2-CMIPC", false, defaults}, Case{{}, "  abi-l2-cmipf ", false, band13},
                          Case{defaults, "ABI-L2-CMIPF", false, band13},
                          Case{reordered, "ABI-L2-CMIPF", false, reordered},
                          Case{{"goes_airmass_rgb"}, "ABI-L2-CMIPF", false, {"goes_airmass_rgb"}},
                          Case{{}, "", false, defaults}}) {
        EXPECT_EQ(batch::product_inputs_for_request(c.requested, c.product, c.allow), c.want) << c.product;
    }
}

}  // namespace
