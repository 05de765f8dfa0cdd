// Where local AIFS archive files live and how fetch requests for the local
// sources are answered without reading the files' contents: roots, layout,
// path resolution, probes and fetches, member counts and checks, and the
// recognition of archive bytes.

#include "vorlant_io/earth2_archive/archive.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "internal.hpp"
#include "vorlant_io/earth2_archive/leads.hpp"

namespace vorlant_io::earth2_archive {

namespace {

namespace fs = std::filesystem;
using detail::archive_error;
using vorlant_base::fail;
using vorlant_core::SourceId;

// Success means `source_override` holds a value that names a local archive source. The path, probe
// and fetch functions below rely on this when they dereference it without testing it again.
Result<void, IoError> check_local_source(const FetchRequest& request) {
    const auto model = request.request.model;
    if (!request.source_override) {
        return fail(archive_error(fmt::format(
            "{} local AIFS NetCDF reads require --source aifs-inference or --source earth2-archive", model)));
    }
    if (!is_local_archive_source(request.source_override)) {
        return fail(
            archive_error(fmt::format("{} is local-archive only; requested source {}", model, *request.source_override)));
    }
    return {};
}

// A request's cycle may be built by hand; its date and hour become path
// components, so only a real date of eight digits and an hour below 24 pass.
Result<void, IoError> check_cycle(const FetchRequest& request) {
    const auto& cycle = request.request.cycle;
    if (auto valid = vorlant_core::CycleSpec::make(cycle.date_yyyymmdd, cycle.hour_utc); !valid) {
        return fail(archive_error(valid.error().message()));
    }
    return {};
}

// The cast makes the comparison unsigned, since a plain `char` may be signed and would then differ
// from a byte above 0x7F.
bool contains(std::span<const std::uint8_t> bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end(), [](std::uint8_t b, char c) {
               return b == static_cast<std::uint8_t>(c);
           }) != bytes.end();
}

// An error, such as a directory that can't be searched, counts as not regular instead of throwing.
// The check follows symbolic links, so a link to a regular file passes.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// True for an empty string, so callers test for emptiness themselves before they convert the text.
bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Date 20250101 with hour 6 gives "20250101T06Z".
std::string cycle_dir_name(const FetchRequest& r) {
    return fmt::format("{}T{:02}Z", r.request.cycle.date_yyyymmdd, r.request.cycle.hour_utc);
}

// For 20250101 at hour 6, member 3 and lead 6 this gives
// "aifs_long_20250101T060000Z_m03_lead00006.nc". The widths are minimums: member 120 is written
// "m120".
std::string long_member_name(const FetchRequest& r, std::uint16_t member) {
    return fmt::format("aifs_long_{}T{:02}0000Z_m{:02}_lead{:05}.nc", r.request.cycle.date_yyyymmdd,
                       r.request.cycle.hour_utc, member, r.request.forecast_hour);
}

// The member a file name proves, for a file that declares no member count:
// a flat member file name, or "…_m{digits}_lead….nc". A member lead file
// "m03_lead006.nc" proves its member by the text before "_lead" (read as a
// product), since member requests resolve to that form. `decided` tells
// whether the name settled the question (found or not) or the directory
// name must be read.
struct NameMember {
    std::optional<std::uint16_t> member;
    bool decided = false;
};

NameMember member_from_file_name(std::string_view name) {
    if (auto flat = parse_flat_member_file_name(name)) return {flat->member, true};
    // Without the ".nc" ending the answer is settled as no member, so the caller doesn't go on to
    // read the directory name.
    if (name.size() < 3 || name.substr(name.size() - 3) != ".nc") return {std::nullopt, true};
    const std::string_view stem = name.substr(0, name.size() - 3);
    const std::size_t lead = stem.rfind("_lead");
    // A name such as "lead006.nc" says nothing about a member and leaves the question open, so
    // that a parent directory such as "m03" can answer it.
    if (lead == std::string_view::npos) return {};
    const std::string_view before = stem.substr(0, lead);
    if (const std::size_t m = before.rfind("_m"); m != std::string_view::npos) {
        const std::string_view digits = before.substr(m + 2);
        if (all_digits(digits)) {
            // Empty or overlong digits settle the question as no member. The limit of five digits
            // also keeps `std::stoul` from overflowing and throwing; a five-digit value such as
            // 70000 is then turned away by the 16-bit check.
            if (digits.empty() || digits.size() > 5) return {std::nullopt, true};
            const auto value = std::stoul(std::string(digits));
            if (value > 0xFFFF) return {std::nullopt, true};
            return {static_cast<std::uint16_t>(value), true};
        }
    }
    // Reached when there is no "_m" or when something other than digits follows it. For
    // "m03_lead006.nc" the text before "_lead" is "m03", which gives member 3.
    if (auto member = parse_member_product(before)) return {member, true};
    return {};
}

}  // namespace

// The fallback goes one way: aifs-inference uses its own variable first and then the Earth2 one,
// while earth2-archive reads just its own.
Result<fs::path, IoError> archive_root_for_source(SourceId source, const vorlant_base::Environment& env) {
    if (source == SourceId::Earth2Archive) {
        if (auto root = env.get(kEarth2ArchiveVariable)) return fs::path(*root);
        return fail(archive_error(fmt::format("{} is not set", kEarth2ArchiveVariable)));
    }
    if (source == SourceId::AifsInference) {
        if (auto root = env.get(kAifsInferenceArchiveVariable)) return fs::path(*root);
        if (auto root = env.get(kEarth2ArchiveVariable)) return fs::path(*root);
        return fail(archive_error(fmt::format("{} is not set for aifs-inference source", kAifsInferenceArchiveVariable)));
    }
    return fail(archive_error(fmt::format("{} is not a local AIFS NetCDF archive source", source)));
}

// The path is built without looking at the disk. Below the root and the model's slug it reads, for
// example, "20250101T06Z/lead006.nc".
fs::path canonical_archive_path(const fs::path& root, const FetchRequest& request) {
    return root / std::string(request.request.model.slug()) / cycle_dir_name(request) /
           fmt::format("lead{:03}.nc", request.request.forecast_hour);
}

// Takes the last component of a product text, in any letter case, as a member: "/ens/Member07/"
// gives 7. Digits without a prefix, a prefix without digits and more than three digits all give
// nothing.
std::optional<std::uint16_t> parse_member_product(std::string_view product) {
    std::string_view s = trim(product);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (const std::size_t slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
    s = trim(s);
    if (s.empty()) return std::nullopt;
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string_view rest = lower;
    bool matched = false;
    // The longest prefix has to come first. If "m" were tried first, "member07" would leave
    // "ember07", which is not all digits, and would be refused.
    for (const std::string_view prefix : {"member", "mem", "m"}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            matched = true;
            break;
        }
    }
    // Three digits at most keep the value at 999 or below, so neither the conversion nor the
    // narrowing to 16 bits can overflow.
    if (!matched || rest.empty() || rest.size() > 3 || !all_digits(rest)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(std::string(rest)));
}

// Success doesn't mean that the file exists; callers test the path themselves. The source is
// checked before it is dereferenced, and the cycle before its date and hour enter a path.
Result<fs::path, IoError> archive_path_for_fetch(const FetchRequest& request, const vorlant_base::Environment& env) {
    VORLANT_TRY(check_local_source(request));
    const fs::path root = VORLANT_TRY(archive_root_for_source(*request.source_override, env));
    VORLANT_TRY(check_cycle(request));
    std::optional<std::uint16_t> member;
    if (request.earth2_ensemble && request.earth2_ensemble->kind == Earth2EnsembleSelector::Member) {
        member = request.earth2_ensemble->member;
    } else {
        // A selector of another kind, such as a statistic, also lands here, so the product text
        // can still name a member.
        member = parse_member_product(request.request.product);
    }
    const fs::path canonical = canonical_archive_path(root, request);
    if (!member) return canonical;
    const fs::path cycle_dir = root / std::string(request.request.model.slug()) / cycle_dir_name(request);
    const std::string lead = fmt::format("lead{:03}.nc", request.request.forecast_hour);
    const fs::path member_dir_file = cycle_dir / fmt::format("m{:02}", *member) / lead;
    // The order is the priority, and the first regular file wins. The canonical file comes last
    // because it isn't specific to a member; when it exists, the directory scan below is not
    // reached.
    const fs::path candidates[] = {
        member_dir_file,
        cycle_dir / fmt::format("m{:02}_{}", *member, lead),
        root / long_member_name(request, *member),
        cycle_dir / long_member_name(request, *member),
        canonical,
    };
    for (const fs::path& candidate : candidates) {
        if (is_regular(candidate)) return candidate;
    }
    // Any long member file of this cycle, member and lead at the root, the
    // smallest name first.
    const std::string stamp = fmt::format("{}T{:02}0000Z", request.request.cycle.date_yyyymmdd, request.request.cycle.hour_utc);
    // The closing underscore stops member 12 from matching "_m120_".
    const std::string member_text = fmt::format("_m{:02}_", *member);
    const std::string lead_text = fmt::format("_lead{:05}.nc", request.request.forecast_hour);
    std::optional<std::string> best;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    // A root that can't be opened skips the scan, and the function falls back to the path returned
    // at the end.
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            // The entry's own type is read without following links, so a symbolic link is passed
            // over here although the fixed candidates above accept one.
            const fs::file_status status = it->symlink_status(type_ec);
            if (type_ec || !fs::is_regular_file(status)) continue;
            const std::string name = it->path().filename().string();
            if (name.find(stamp) == std::string::npos || name.find(member_text) == std::string::npos ||
                !name.ends_with(lead_text)) {
                continue;
            }
            // Directory order is unspecified; keeping the smallest name makes repeated calls over
            // the same files agree.
            if (!best || name < *best) best = name;
        }
    }
    if (best) return root / *best;
    // Nothing was found, so the preferred location is returned. A fetch then names that path in
    // its error.
    return member_dir_file;
}

// A missing file is a successful probe whose last field is false. The member check that a fetch
// makes is not run here.
Result<ProbeResult, IoError> probe_archive(const FetchRequest& request, const vorlant_base::Environment& env) {
    const fs::path path = VORLANT_TRY(archive_path_for_fetch(request, env));
    return ProbeResult{*request.source_override, "file://" + path.string(), std::nullopt, is_regular(path)};
}

// The second field of the result stays empty: the file is named by its URL and its bytes are not
// handed over. The member check runs when the request carries a selector.
Result<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request, const vorlant_base::Environment& env) {
    const fs::path path = VORLANT_TRY(archive_path_for_fetch(request, env));
    if (!is_regular(path)) return fail(archive_error(fmt::format("archive file is missing: {}", path.string())));
    if (request.earth2_ensemble) VORLANT_TRY(validate_ensemble_selector_for_path(path, *request.earth2_ensemble));
    return FetchResult{"file://" + path.string(), {}, *request.source_override};
}

// An empty optional means that the file opened but declares no usable count; an error means that
// the second reader couldn't open it. The first usable declaration wins, and a zero length is
// passed over.
Result<std::optional<std::uint64_t>, IoError> ensemble_member_count_for_path(const fs::path& path) {
    using Count = std::optional<std::uint64_t>;
    if (auto h = open_hdf5_mmap(path)) {
        if (auto member = h->dataset("member")) {
            const auto shape = hdf5_dataset_shape(*member);
            if (!shape.empty() && shape[0] > 0) return Count{shape[0]};
        }
        // The first axis is taken as members when the shape has three axes: (50, 721, 1440) gives
        // 50, while (721, 1440) moves on to the next name.
        for (const std::string_view name : {"t2m", "u10m", "v10m", "sp", "msl"}) {
            auto dataset = h->dataset(name);
            if (!dataset) continue;
            const auto shape = hdf5_dataset_shape(*dataset);
            if (shape.size() == 3 && shape[0] > 0) return Count{shape[0]};
        }
    }
    // Reached both when the HDF5 reader can't open the file and when it opened it but found no
    // count there.
    auto nc = talvex::File::open_with_options(path.string(), talvex::default_open_options());
    if (!nc) return fail(archive_error(nc.error().message()));
    if (auto dim = nc->dimension("member"); dim && dim->size > 0) return Count{dim->size};
    if (auto attribute = nc->attribute("ensemble_size")) {
        const std::optional<double> size = attribute->value.as_f64();
        // A count must be a whole number a 64-bit integer can hold exactly;
        // 1e300 or infinity declare nothing usable.
        if (size && std::isfinite(*size) && *size > 0) {
            // A size of 49.6 counts as 50, while 0.4 rounds to 0 and declares nothing.
            const double rounded = std::round(*size);
            if (rounded >= 1 && rounded < 9007199254740992.0) return Count{static_cast<std::uint64_t>(rounded)};
        }
    }
    return Count{};
}

// Selectors other than a member pass without the file being opened. A declared count decides
// alone; file and directory names are read when there is none.
Result<void, IoError> validate_ensemble_selector_for_path(const fs::path& path, Earth2EnsembleSelector selector) {
    if (selector.kind != Earth2EnsembleSelector::Member) return {};
    const std::uint16_t m = selector.member;
    const std::optional<std::uint64_t> count = VORLANT_TRY(ensemble_member_count_for_path(path));
    if (count) {
        // Members count from zero, so a file with 50 members accepts 0 to 49.
        if (m >= *count) {
            return fail(archive_error(
                fmt::format("member {} requested for {}, but file has {} members", m, path.string(), *count)));
        }
        return {};
    }
    NameMember found;
    const fs::path name = path.filename();
    if (!name.empty() && name != "." && name != "..") found = member_from_file_name(name.string());
    // In the layout "m03/lead006.nc" the directory is what proves member 3.
    if (!found.decided) found.member = parse_member_product(path.parent_path().filename().string());
    // An empty optional never equals a number, so a path that proves no member fails here as well.
    if (found.member != m) {
        return fail(archive_error(fmt::format(
            "member {} requested for {}, but no member dimension, ensemble_size attribute, or member-specific file name "
            "was found",
            m, path.string())));
    }
    return {};
}

// The signature is tested first, so other data is refused without a search through all its bytes.
// The names are then matched as raw text anywhere in the file, which means "lat" is also found
// inside "latitude".
bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) noexcept {
    static constexpr std::uint8_t kHdf5[] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
    const bool hdf5 = bytes.size() >= sizeof kHdf5 && std::equal(std::begin(kHdf5), std::end(kHdf5), bytes.begin());
    const bool netcdf = bytes.size() >= 4 && bytes[0] == 'C' && bytes[1] == 'D' && bytes[2] == 'F' &&
                        (bytes[3] == 1 || bytes[3] == 2 || bytes[3] == 5);
    if (!hdf5 && !netcdf) return false;
    return contains(bytes, "lat") && contains(bytes, "lon") &&
           (contains(bytes, "t2m") || contains(bytes, "t1000") || contains(bytes, "member"));
}

}  // namespace vorlant_io::earth2_archive
