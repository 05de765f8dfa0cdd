// GLM LCFA files are NetCDF-4, read here straight from their HDF5 datasets.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "heddle/file.hpp"
#include "heddle/group.hpp"
#include "vorlant_base/longitude.hpp"
#include "vorlant_products/lightning/glm.hpp"

namespace vorlant_products::lightning {
namespace {

using namespace std::chrono;

// Reads lightning flashes from a directory of GLM NetCDF files and turns them into coloured, sized
// map points. collect_glm_flashes reads the columns of each file, finds the file's start time in
// its name or else in an attribute, and adds each flash's offset to get an absolute time. Callers
// can then narrow the list with keep_flashes_in_bounds and pass it to lightning_point_overlays,
// which ages the flashes against a reference time. Failures in reading travel back as
// SatelliteError values, and the first one ends the collection.
SatelliteError error(std::string text) { return {SatelliteError::Kind::InvalidData, std::move(text)}; }

// Accepts any letter case of "nc". A name whose only dot is its first character, such as ".nc",
// counts as having no extension.
bool has_nc_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = name.substr(dot + 1);
    return ext.size() == 2 && (ext[0] == 'n' || ext[0] == 'N') && (ext[1] == 'c' || ext[1] == 'C');
}

// Rejects empty text, signs and spaces. The sum isn't checked for overflow, which holds because
// callers here pass at most four characters.
std::optional<unsigned> digits(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// The first `_` piece of at least 14 characters beginning with s:
// sYYYYDDDHHMMSS; only that piece is tried.
std::optional<UtcTime> start_from_name(std::string_view name) {
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const auto next = name.find('_', pos);
        const std::string_view piece = name.substr(pos, next == std::string_view::npos ? name.npos : next - pos);
        // The length test comes first so that the fixed-position substr calls below stay inside
        // the piece. For example, "s20241231200000" gives year 2024, day 123 and 12:00:00, which
        // is 2 May 2024; characters past the fourteenth are ignored.
        if (piece.size() >= 14 && piece[0] == 's') {
            const std::string_view ytext = piece.substr(1, 4);
            int year = 0;
            bool neg = false;
            std::string_view yd = ytext;
            // A sign uses up one of the four year characters; a sign with no digit after it fails
            // in digits.
            if (!yd.empty() && (yd[0] == '-' || yd[0] == '+')) neg = yd[0] == '-', yd.remove_prefix(1);
            const auto y = digits(yd);
            const auto doy = digits(piece.substr(5, 3));
            const auto hh = digits(piece.substr(8, 2));
            const auto mm = digits(piece.substr(10, 2));
            const auto ss = digits(piece.substr(12, 2));
            if (!y || !doy || !hh || !mm || !ss) return std::nullopt;
            year = neg ? -static_cast<int>(*y) : static_cast<int>(*y);
            const year_month_day jan1{std::chrono::year{year}, January, 1d};
            const bool leap = std::chrono::year{year}.is_leap();
            // Day 366 is accepted only in a leap year. Second 60 is refused here, whereas
            // parse_rfc3339 takes it.
            if (*doy < 1 || *doy > (leap ? 366u : 365u) || *hh > 23 || *mm > 59 || *ss > 59) return std::nullopt;
            // Day of year counts from 1, so day 1 adds nothing to 1 January.
            const sys_days day = sys_days{jan1} + days{*doy - 1};
            return UtcTime{day + hours{*hh} + minutes{*mm} + seconds{*ss}};
        }
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return std::nullopt;
}

// RFC 3339 with an offset, e.g. 2024-05-02T12:00:00.0Z or ...+02:00.
std::optional<UtcTime> parse_rfc3339(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    // The length check guards the fixed indexes that follow: 19 characters of date and time plus
    // at least one for the zone.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = digits(std::string_view(text).substr(0, 4));
    const auto mo = digits(std::string_view(text).substr(5, 2));
    const auto d = digits(std::string_view(text).substr(8, 2));
    const auto h = digits(std::string_view(text).substr(11, 2));
    const auto mi = digits(std::string_view(text).substr(14, 2));
    const auto s = digits(std::string_view(text).substr(17, 2));
    // Second 60 is allowed for leap seconds and rolls into the next minute in the sum at the end.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const year_month_day ymd{std::chrono::year{static_cast<int>(*y)}, month{*mo}, day{*d}};
    if (!ymd.ok()) return std::nullopt;
    std::size_t i = 19;
    nanoseconds frac{0};
    if (i < text.size() && text[i] == '.') {
        ++i;
        // The first fraction digit is worth 100,000,000 ns, so ".5" adds 500,000,000 ns. After
        // nine digits the scale reaches 0 and further digits are read but add nothing.
        std::int64_t scale = 100000000;
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            frac += nanoseconds{(text[i] - '0') * scale};
            scale /= 10;
            ++i;
        }
        // A point must have at least one digit after it.
        if (i == start) return std::nullopt;
    }
    if (i >= text.size()) return std::nullopt;
    minutes offset{0};
    if (text[i] == 'Z' || text[i] == 'z') {
        // A zone is mandatory: without one the time can't be placed in UTC, and the text is
        // refused.
        ++i;
    } else if ((text[i] == '+' || text[i] == '-') && i + 6 == text.size() && text[i + 3] == ':') {
        const auto oh = digits(std::string_view(text).substr(i + 1, 2));
        const auto om = digits(std::string_view(text).substr(i + 4, 2));
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours{*oh} + minutes{*om};
        if (text[i] == '-') offset = -offset;
        i += 6;
    } else {
        return std::nullopt;
    }
    // Refuses trailing text, such as characters after the Z.
    if (i != text.size()) return std::nullopt;
    // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00 at
    // +02:00 becomes 10:00 UTC.
    return UtcTime{sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} + frac - offset};
}

// Tries the attribute as a single string first, then as a list that must hold exactly one entry.
// Every failure gives nullopt, so the caller reports one error for an unresolved start time.
std::optional<UtcTime> start_from_attribute(const std::filesystem::path& file) {
    auto hdf = heddle::Hdf5File::open(file.string());
    if (!hdf) return std::nullopt;
    auto root = hdf->root_group();
    if (!root) return std::nullopt;
    auto attr = root->attribute("time_coverage_start");
    if (!attr) return std::nullopt;
    auto text = attr->read_string();
    if (!text) {
        auto many = attr->read_strings();
        if (!many || many->size() != 1) return std::nullopt;
        return parse_rfc3339((*many)[0]);
    }
    return parse_rfc3339(*text);
}

UtcTime add_offset_seconds(UtcTime start, double offset) {
    // A NaN or infinite offset keeps the flash and gives it the file's start time.
    if (!std::isfinite(offset)) return start;
    const double ns = std::round(offset * 1e9);
    // As a double this rounds up to 2^63, one more than the integer type can hold, so the
    // comparison below must be >= to keep the cast in range.
    const double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    const std::int64_t n = ns >= max ? std::numeric_limits<std::int64_t>::max()
                           : ns <= -max ? std::numeric_limits<std::int64_t>::min()
                                        : static_cast<std::int64_t>(ns);
    // Saturate the sum too: a hostile offset cannot wrap the clock.
    const std::int64_t base = start.time_since_epoch().count();
    std::int64_t sum = 0;
    if (__builtin_add_overflow(base, n, &sum)) {
        // The sum can overflow only in the direction of n, so its sign picks the limit.
        sum = n > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return UtcTime{nanoseconds{sum}};
}

}  // namespace

// The dedicated variables win over the home directories, and within each pair the first one found
// is used. With none of the four set, the result is the relative path "glm".
std::filesystem::path default_glm_data_dir(const vorlant_base::Environment& env) {
    for (const char* name : {"VORLANT_GLM_DIR", "KZB_GLM_DIR"}) {
        if (const auto v = env.get(name)) return std::filesystem::path(*v);
    }
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (const auto v = env.get(name)) return std::filesystem::path(*v) / "flashyard" / "data" / "glm";
    }
    return "glm";
}

// Returns physical values, with fill entries as NaN. The text "variable not found" is a contract:
// read_optional_f64 and collect_glm_flashes recognise an absent variable by it.
SatResult<std::vector<double>> read_scaled_f64(const std::filesystem::path& file, const std::string& name) {
    bool missing = false;
    auto raw = satellite::netcdf::read_hdf5_raw(file.string(), name, &missing);
    if (!raw) {
        if (missing) return vorlant_base::fail(error(fmt::format("variable not found: {}", name)));
        return vorlant_base::fail(std::move(raw.error()));
    }
    const auto& p = raw->packing;
    std::vector<double> out = std::move(raw->values);
    for (double& v : out) {
        // Fill is compared with the packed value, before scaling, with a tolerance of half a unit.
        // With scale 0.5 and offset 10, a packed 4 becomes 12.
        v = (p.fill && std::fabs(v - *p.fill) < 0.5) ? std::numeric_limits<double>::quiet_NaN()
                                                      : p.add_offset + p.scale_factor * v;
    }
    return out;
}

// An absent variable becomes n NaNs and a short one is padded with NaN, so the caller can index
// the first n entries without checks. Other read errors are passed on.
SatResult<std::vector<double>> read_optional_f64(const std::filesystem::path& file, const std::string& name,
                                                 std::size_t n) {
    auto values = read_scaled_f64(file, name);
    if (!values) {
        if (values.error().message.find("variable not found") != std::string::npos) {
            return std::vector<double>(n, std::numeric_limits<double>::quiet_NaN());
        }
        return vorlant_base::fail(std::move(values.error()));
    }
    if (values->size() < n) values->resize(n, std::numeric_limits<double>::quiet_NaN());
    return std::move(*values);
}

SatResult<CollectedGlmFlashes> collect_glm_flashes(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return vorlant_base::fail(error(ec.message()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (has_nc_extension(it->path())) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the flash order, and which file's error is
    // reported first, repeatable.
    std::sort(files.begin(), files.end());
    if (files.empty()) return vorlant_base::fail(error(fmt::format("no .nc GLM files found in {}", directory.string())));

    CollectedGlmFlashes out;
    for (const auto& file : files) {
        // Every required variable is looked for before a missing one is
        // named, so that one error lists all a file lacks.
        std::array<std::vector<double>, kRequiredGlmVariables.size()> columns;
        std::vector<std::string_view> absent;
        for (std::size_t k = 0; k < kRequiredGlmVariables.size(); ++k) {
            const std::string name(kRequiredGlmVariables[k]);
            auto values = read_scaled_f64(file, name);
            if (values) {
                columns[k] = std::move(*values);
            } else if (values.error().message == fmt::format("variable not found: {}", name)) {
                // Must stay word for word the message of read_scaled_f64; a mismatch would end the
                // loop at the first absent variable instead of listing them all.
                absent.push_back(kRequiredGlmVariables[k]);
            } else {
                return vorlant_base::fail(std::move(values.error()));
            }
        }
        if (!absent.empty()) {
            return vorlant_base::fail(error(fmt::format(
                "{} not found in {}: {} (a GLM LCFA file holds {}, {} and {})",
                absent.size() == 1 ? "variable" : "variables", file.string(), fmt::join(absent, ", "),
                kRequiredGlmVariables[0], kRequiredGlmVariables[1], kRequiredGlmVariables[2])));
        }
        const auto lat = &columns[0], lon = &columns[1], offset = &columns[2];
        // Rows beyond the shortest required column are ignored, since a flash needs all three
        // values.
        const std::size_t n = std::min({lat->size(), lon->size(), offset->size()});
        // Skipped before the start time is resolved, so an empty file with an unusable name causes
        // no error.
        if (n == 0) continue;
        auto energy = read_optional_f64(file, "flash_energy", n);
        if (!energy) return vorlant_base::fail(std::move(energy.error()));
        auto area = read_optional_f64(file, "flash_area", n);
        if (!area) return vorlant_base::fail(std::move(area.error()));
        const std::string name = file.filename().string();
        auto start = start_from_name(name);
        // The attribute is read only if the name gives no valid time, which saves opening the file
        // again.
        if (!start) start = start_from_attribute(file);
        if (!start) {
            return vorlant_base::fail(error(fmt::format("could not resolve GLM file start time from {}", file.string())));
        }
        bool contributed = false;
        for (std::size_t i = 0; i < n; ++i) {
            // Only a missing position drops a flash; energy and area simply stay unset when they
            // aren't finite.
            if (!std::isfinite((*lat)[i]) || !std::isfinite((*lon)[i])) continue;
            GlmFlash flash;
            flash.lat = (*lat)[i];
            flash.lon = vorlant_base::half_turn_longitude((*lon)[i]);
            if (std::isfinite((*energy)[i])) flash.energy_j = (*energy)[i];
            if (std::isfinite((*area)[i])) flash.area_m2 = (*area)[i];
            flash.time_utc = add_offset_seconds(*start, (*offset)[i]);
            flash.source_file = name;
            // The range is compared flash by flash, because neither file order nor row order
            // guarantees rising times.
            if (!out.first || flash.time_utc < *out.first) out.first = flash.time_utc;
            if (!out.last || flash.time_utc > *out.last) out.last = flash.time_utc;
            out.flashes.push_back(std::move(flash));
            contributed = true;
        }
        // Counts files that gave at least one flash, not files read.
        if (contributed) ++out.n_files;
    }
    if (out.flashes.empty()) {
        return vorlant_base::fail(error(fmt::format("no GLM flashes parsed from {}", directory.string())));
    }
    return out;
}

// Both edges are inclusive on each axis. Flashes without a finite position are dropped even when
// the box spans the whole circle.
std::vector<GlmFlash> keep_flashes_in_bounds(std::vector<GlmFlash> flashes, double west, double east, double south,
                                             double north) {
    const double w = vorlant_base::longitude_0_360(west), e = vorlant_base::longitude_0_360(east);
    // When the box crosses the 0 meridian, w exceeds e and a turn is added: -10 to 10 becomes 350
    // and 10, an arc of 20 degrees.
    const double arc = w > e ? e + 360.0 - w : e - w;
    // West and east naming the same meridian from two sides (-180 and 180)
    // is the whole circle, as is an arc of 359 degrees or more.
    const bool whole = arc >= 359.0 || (west != east && w == e);
    std::erase_if(flashes, [&](const GlmFlash& f) {
        if (!std::isfinite(f.lat) || !std::isfinite(f.lon)) return true;
        if (!(south <= f.lat && f.lat <= north)) return true;
        if (whole) return false;
        const double l = vorlant_base::longitude_0_360(f.lon);
        // A crossing box keeps longitudes on either side of the seam: for 350 to 10, both 355 and
        // 5 pass while 180 fails.
        return w <= e ? !(w <= l && l <= e) : !(l >= w || l <= e);
    });
    return flashes;
}

}  // namespace vorlant_products::lightning

namespace vorlant_products::lightning {
namespace {

double round_half_away(double v) { return std::round(v); }

// Maps an age fraction from white at 0 through yellow and orange to dark red at 1, blending
// linearly between neighbouring stops.
std::array<std::uint8_t, 4> age_color(double f) {
    struct Stop {
        double at;
        std::array<double, 4> c;
    };
    static constexpr std::array<Stop, 5> kStops{{{0.0, {255, 255, 255, 255}},
                                                 {0.25, {255, 230, 128, 255}},
                                                 {0.5, {255, 160, 48, 255}},
                                                 {0.75, {255, 58, 31, 255}},
                                                 {1.0, {163, 8, 21, 255}}}};
    auto to_bytes = [](const std::array<double, 4>& c) {
        return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]),
                                           static_cast<std::uint8_t>(c[2]), static_cast<std::uint8_t>(c[3])};
    };
    // NaN would pass through the clamp below and into an integer cast with no defined result, so
    // it takes the oldest colour instead.
    if (std::isnan(f)) return to_bytes(kStops.back().c);
    // Starts at the last segment, so a fraction above 1 stays there and is clamped to the final
    // stop.
    std::size_t seg = 3;
    for (std::size_t i = 0; i < 4; ++i) {
        if (f <= kStops[i + 1].at) {
            seg = i;
            break;
        }
    }
    const Stop& lo = kStops[seg];
    const Stop& hi = kStops[seg + 1];
    const double gap = hi.at - lo.at;
    // At f = 0.375 the segment runs from 0.25 to 0.5 and t is 0.5, giving {255, 195, 88, 255}. The
    // gap test prevents a division by zero if two stops are ever set to the same position.
    const double t = gap < 1e-9 ? 0.0 : std::clamp((f - lo.at) / gap, 0.0, 1.0);
    std::array<std::uint8_t, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) {
        out[k] = static_cast<std::uint8_t>(std::min(round_half_away(lo.c[k] + (hi.c[k] - lo.c[k]) * t), 255.0));
    }
    return out;
}

}  // namespace

// Gives one point per flash; max_age_min only scales the colour, so older flashes stay in the list
// with the final colour.
std::vector<LightningPointOverlay> lightning_point_overlays(const std::vector<GlmFlash>& flashes, UtcTime reference,
                                                            const vorlant_render::projection::ProjectionProjector& projector,
                                                            double max_age_min) {
    // The pointers refer into the caller's vector, which isn't changed while they are in use, so
    // sorting moves no flash records.
    std::vector<std::pair<double, const GlmFlash*>> aged;
    aged.reserve(flashes.size());
    for (const auto& f : flashes) {
        const auto ms = duration_cast<milliseconds>(reference - f.time_utc).count();
        // A flash later than the reference time gets age 0 rather than a negative one.
        aged.emplace_back(static_cast<double>(std::max<std::int64_t>(ms, 0)) / 60000.0, &f);
    }
    // Oldest first, so the newest flashes end the list; flashes of equal age keep their input
    // order.
    std::stable_sort(aged.begin(), aged.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<LightningPointOverlay> out;
    out.reserve(aged.size());
    for (const auto& [age, f] : aged) {
        LightningPointOverlay o;
        std::tie(o.x, o.y) = projector.project(f->lat, f->lon);
        // The window is at least one minute, which also avoids dividing by zero. With a window of
        // 60, an age of 15 minutes gives 0.25.
        o.color = age_color(std::min(age / std::max(max_age_min, 1.0), 1.0));
        // Areas below 1 are raised to 1 to keep the logarithm finite. An unset area gives -6,
        // which the clamp below turns into the smallest size.
        const double s = f->area_m2 ? std::log10(std::max(*f->area_m2, 1.0)) - 6.0 : -6.0;
        // Size grows with the logarithm of the area, from 4 at 1e6 or less to 12 at 1e9 or more;
        // 1e8 gives 2/3 * 8 + 4 = 9.33, rounded to 9.
        o.size = static_cast<std::uint32_t>(round_half_away(std::clamp(s / 3.0, 0.0, 1.0) * 8.0 + 4.0));
        out.push_back(o);
    }
    return out;
}

}  // namespace vorlant_products::lightning
