// Ensemble views of local archives: their texts and JSON forms; the error
// texts of the data-acquisition layer; and the archive services as far as
// they answer without an archive reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlant_io/earth2_archive/archive.hpp"
#include "vorlant_io/earth2_archive/ensemble.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/error.hpp"

namespace {

namespace json = vorlant_base::json;
using vorlant_io::IoError;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;
using vorlant_io::earth2_archive::Earth2EnsembleStat;
using Sel = Earth2EnsembleSelector;

// The cache text pads a member number with zeros to three digits, while the file name text and the
// label leave it bare: member 5 gives "member005", "m5" and "member 5". Three digits are a minimum
// width, not a limit, so 1000 and 65535 must come out whole.
TEST(EnsembleSelector, Texts) {
    struct Case {
        Sel selector;
        const char* cache;
        const char* file;
        const char* label;
    };
    const Case cases[] = {
        {Sel::deterministic(), "deterministic", "deterministic", "deterministic"},
        {Sel::make_member(0), "member000", "m0", "member 0"},
        {Sel::make_member(5), "member005", "m5", "member 5"},
        {Sel::make_member(123), "member123", "m123", "member 123"},
        {Sel::make_member(1000), "member1000", "m1000", "member 1000"},
        {Sel::make_member(65535), "member65535", "m65535", "member 65535"},
        {Sel::make_statistic(Earth2EnsembleStat::Mean), "mean", "mean", "ensemble mean"},
        {Sel::make_statistic(Earth2EnsembleStat::Std), "std", "std", "ensemble std"},
        {Sel::make_statistic(Earth2EnsembleStat::P90), "p90", "p90", "ensemble p90"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.selector.cache_slug(), c.cache);
        EXPECT_EQ(c.selector.filename_slug(), c.file);
        EXPECT_EQ(c.selector.label(), c.label);
    }
}

// Two views are equal when they are of the same kind and agree in the payload that kind uses. The
// last check guards the other direction: member 0 must stay distinct from the deterministic view,
// so comparing member numbers alone would not do.
TEST(EnsembleSelector, EqualityIgnoresUnusedPayload) {
    Sel a = Sel::deterministic();
    Sel b = Sel::deterministic();
    b.member = 9;  // not part of a deterministic view
    EXPECT_EQ(a, b);
    EXPECT_NE(Sel::make_member(3), Sel::make_member(4));
    EXPECT_NE(Sel::make_statistic(Earth2EnsembleStat::Min), Sel::make_statistic(Earth2EnsembleStat::Max));
    EXPECT_NE(Sel::make_member(0), Sel::deterministic());
}

TEST(EnsembleSelector, JsonForms) {
    struct Case {
        const char* text;
        std::optional<Sel> expected;  // nothing: refused
    };
    // A variant without payload is read as a bare string or as an object with one key and null;
    // the statistic inside its own object takes both forms too. Variants with a payload need the
    // object, so "member" alone is refused, as is an object with two keys. Member numbers run from
    // 0 to 65535, hence the refusals of 65536 and -1.
    const Case cases[] = {
        {R"("deterministic")", Sel::deterministic()},
        {R"({"deterministic": null})", Sel::deterministic()},
        {R"({"member": 3})", Sel::make_member(3)},
        {R"({"member": 65535})", Sel::make_member(65535)},
        {R"({"statistic": "p50"})", Sel::make_statistic(Earth2EnsembleStat::P50)},
        {R"({"statistic": {"p10": null}})", Sel::make_statistic(Earth2EnsembleStat::P10)},
        {R"("member")", std::nullopt},
        {R"("statistic")", std::nullopt},
        {R"("median")", std::nullopt},
        {R"({"statistic": "median"})", std::nullopt},
        {R"({"member": 65536})", std::nullopt},
        {R"({"member": -1})", std::nullopt},
        {R"({"member": 1, "statistic": "mean"})", std::nullopt},
        {R"({"deterministic": 1})", std::nullopt},
        {R"({"ensemble": 1})", std::nullopt},
        {"7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = json::from_text<Sel>(c.text);
        // This has to be ASSERT: the comparison below dereferences both optionals, which is valid
        // only once they are known to agree. The error text is added only when the read failed,
        // since a successful read has no error to print.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << (read ? "" : read.error().to_string());
        if (c.expected) {
            EXPECT_EQ(*read, *c.expected);
        }
    }
    // The table has already asserted that this text is refused, so error() can be taken here
    // without another check.
    const auto unknown = json::from_text<Sel>(R"("median")");
    EXPECT_EQ(unknown.error().message, "unknown variant `median`, expected one of `deterministic`, `member`, `statistic`");

    // The two arrays are paired by index and the loop is bounded by the first, so a new entry must
    // go into both at the same position. Of the two readable deterministic forms, the bare string
    // is the one written.
    const Sel written[] = {Sel::deterministic(), Sel::make_member(7), Sel::make_statistic(Earth2EnsembleStat::P90)};
    const char* texts[] = {R"("deterministic")", R"({"member":7})", R"({"statistic":"p90"})"};
    for (std::size_t i = 0; i < std::size(written); ++i) {
        // A new writer for each value keeps the compared text to that value alone.
        json::Writer w(json::Style::Compact);
        w.write(written[i]);
        EXPECT_EQ(w.text(), texts[i]);
        EXPECT_EQ(json::from_text<Sel>(w.text()).value(), written[i]);
    }
}

// Errors wrapped from the core and model layers show their own text with no prefix, while the
// variants built from a plain string put the name of their layer in front.
TEST(IoErrorTexts, EveryVariant) {
    using vorlant_core::FieldSelector;
    // Shared by the three rows that name a selector; it is rendered as temperature@2m_agl.
    const FieldSelector t2m{vorlant_core::CanonicalField::Temperature,
                            vorlant_core::VerticalSelector::height_above_ground(2), {}};
    const struct {
        IoError error;
        const char* text;
    } cases[] = {
        {IoError(vorlant_core::VorlantError::InvalidGridShape{3, 0}), "invalid grid shape: nx=3, ny=0"},
        {IoError(vorlant_models::ModelError::NoAvailableRun{vorlant_core::ModelId::Gfs}),
         "no working source found for model 'gfs' while probing latest availability"},
        {IoError::Download{"x"}, "download client error: x"},
        {IoError::Cache{"x"}, "cache error: x"},
        {IoError::Grib{"x"}, "grib error: x"},
        {IoError::Earth2Archive{"x"}, "earth2 archive error: x"},
        {IoError::FieldNotFound{t2m}, "field 'temperature@2m_agl' was not found in GRIB data"},
        {IoError::UnsupportedStructuredSelector{t2m},
         "selector 'temperature@2m_agl' is not supported by structured GRIB extraction"},
        {IoError::MissingGridCoordinates{t2m}, "grid coordinates could not be derived for selector 'temperature@2m_agl'"},
        {IoError::Wrf{"x"}, "wrf error: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

TEST(LocalArchive, RequestsAreCheckedWithTheReaderTexts) {
    using vorlant_core::SourceId;
    vorlant_io::FetchRequest request{{vorlant_core::ModelId::Aifs, {"20250101", 6}, 6, "sfc"}, {}, std::nullopt,
                                     std::nullopt};
    // The lambda changes the shared request, so the source it sets stays in place after the call.
    // It takes error() without testing for success and therefore suits only requests that must be
    // refused.
    const auto text = [&](std::optional<SourceId> source) {
        request.source_override = source;
        return vorlant_io::earth2_archive::archive_path_for_fetch(request).error().message();
    };
    EXPECT_EQ(text(std::nullopt),
              "earth2 archive error: aifs local AIFS NetCDF reads require --source aifs-inference or --source "
              "earth2-archive");
    EXPECT_EQ(text(SourceId::Ecmwf), "earth2 archive error: aifs is local-archive only; requested source ecmwf");
    // Without a root there is no archive to name.
    vorlant_base::MapEnvironment env;
    // The request still names Ecmwf from the last call of text(), which would be refused before
    // any root is looked up. The empty environment passed below keeps variables set on the machine
    // from changing the result.
    request.source_override = SourceId::Earth2Archive;
    EXPECT_EQ(vorlant_io::earth2_archive::archive_path_for_fetch(request, env).error().message(),
              "earth2 archive error: VORLANT_EARTH2_ARCHIVE is not set");
    request.source_override = SourceId::AifsInference;
    const std::string unset = "earth2 archive error: VORLANT_AIFS_INFERENCE_ARCHIVE is not set for aifs-inference source";
    // Fetching and probing must both report the missing root with the same text, unaltered.
    EXPECT_EQ(vorlant_io::earth2_archive::fetch_archive_bytes(request, env).error().message(), unset);
    EXPECT_EQ(vorlant_io::earth2_archive::probe_archive(request, env).error().message(), unset);
}

// The view carries its length, so zero bytes would be kept, and bytes above 127 such as 0x89
// arrive as unsigned values.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LocalArchive, RecognisesArchiveBytes) {
    const std::string hdf5("\x89HDF\r\n\x1a\n", 8);
    // To be recognised, bytes must start with a known signature and also contain lat, lon and a
    // further name such as t2m, t1000 or member, in whatever order. With the HDF5 signature, "lat
    // lon" lacks the third name and "lat t2m" lacks lon, so both are refused. After "CDF" the
    // version byte must be 1, 2 or 5; "CDF" alone ends before that byte and must be refused too.
    const struct {
        std::string bytes;
        bool archive;
    } cases[] = {
        {hdf5 + "..lat..lon..t2m", true},
        {hdf5 + "lon lat member", true},
        {hdf5 + "lat lon t1000", true},
        {hdf5 + "lat lon", false},
        {hdf5 + "lat t2m", false},
        {std::string("CDF\x01", 4) + "lat lon t2m", true},
        {std::string("CDF\x02", 4) + "lat lon t2m", true},
        {std::string("CDF\x05", 4) + "lat lon t2m", true},
        {std::string("CDF\x03", 4) + "lat lon t2m", false},
        {"GRIB lat lon t2m", false},
        {"x" + hdf5 + "lat lon t2m", false},  // the signature must be at the start
        {"CDF", false},
    };
    for (const auto& c : cases) {
        // The input is printed quoted because the signatures contain control bytes that would
        // garble the failure message.
        EXPECT_EQ(vorlant_io::earth2_archive::looks_like_earth2_archive(bytes_of(c.bytes)), c.archive)
            << vorlant_base::debug_quoted(c.bytes);
    }
}

}  // namespace
