/*
 * Turns what a caller gives for a map area, either a name or four numbers, into a DomainSpec of
 * slug and bounds, and lists the built-in areas as JSON. Names pass through normalize_slug before
 * they are matched, so spelling variants meet at one slug. Assets without bounds are treated as
 * unknown when resolving and left out when listing. Bad input comes back as a ValueError value for
 * the caller to raise; no Python call is made here.
 */
#include "vorlant_python/domains.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_products/places/named_geometry.hpp"
#include "unicode_case.hpp"

namespace vorlant_python {

namespace {

namespace ng = vorlant_products::named_geometry;
namespace json = vorlant_base::json;
using vorlant_base::fail;

bool is_safe_slug(std::string_view slug) {
    return !slug.empty() && std::all_of(slug.begin(), slug.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Gives nothing both for a missing asset and for one whose geometry has no bounds, so
// resolve_named_domain simply moves on to its next lookup.
std::optional<DomainSpec> domain_of(const std::optional<ng::NamedGeometryAsset>& asset) {
    if (!asset) return std::nullopt;
    const auto bounds = asset->geometry.bounds();
    if (!bounds) return std::nullopt;
    return DomainSpec{asset->slug, *bounds};
}

}  // namespace

// ' New-York ' becomes 'new_york'. Other punctuation is kept, so the result is not yet known to
// pass is_safe_slug.
std::string normalize_slug(std::string_view text) {
    std::string out = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(text));
    std::replace_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
    return out;
}

Result<DomainSpec, PyErrorValue> bounds_domain(std::string_view slug, std::span<const double> bounds) {
    if (bounds.size() != 4) return fail(PyErrorValue::value_error("bounds must be [west,east,south,north]"));
    const double west = bounds[0], east = bounds[1], south = bounds[2], north = bounds[3];
    // The order is west, east, south, north, not corner pairs. Latitudes must lie in -90 to 90
    // with south strictly below north, while west and east need only be finite and may come in
    // either order.
    if (!std::isfinite(west) || !std::isfinite(east) || !std::isfinite(south) || !std::isfinite(north) ||
        south < -90.0 || north > 90.0 || !(south < north)) {
        return fail(PyErrorValue::value_error(
            "bounds must be finite [west,east,south,north] values with south < north and valid latitudes"));
    }
    std::string normalized = normalize_slug(slug);
    if (!is_safe_slug(normalized)) {
        return fail(PyErrorValue::value_error(fmt::format(
            "custom domain slug '{}' must hold only lower-case letters, digits and '_'", normalized)));
    }
    return DomainSpec{std::move(normalized), {west, east, south, north}};
}

Result<DomainSpec, PyErrorValue> resolve_named_domain(std::string_view name) {
    const std::string slug = normalize_slug(name);
    if (auto d = domain_of(ng::find_built_in_named_geometry(slug))) return std::move(*d);
    // Countries are tried with the text as given before the normalized slug, and only after the
    // general catalog has found nothing.
    if (auto d = domain_of(ng::find_built_in_country_asset(name))) return std::move(*d);
    if (auto d = domain_of(ng::find_built_in_country_asset(slug))) return std::move(*d);
    return fail(PyErrorValue::value_error(fmt::format(
        "unknown bounded domain '{}'; use vorlant list-domains or pass bounds=[west,east,south,north]", name)));
}

// Uses the catalog's label when the slug is built in, otherwise builds one from the words between
// underscores. Empty pieces are skipped, so 'a__b' gets a single space between its two words.
std::string domain_label_for_slug(std::string_view slug) {
    if (auto asset = ng::find_built_in_named_geometry(slug)) return std::move(asset->label);
    std::string out;
    std::size_t start = 0;
    // The bound is inclusive so that a start equal to the size is still handled; the last piece
    // sets start to size + 1, which ends the loop.
    while (start <= slug.size()) {
        std::size_t end = slug.find('_', start);
        if (end == std::string_view::npos) end = slug.size();
        const std::string_view piece = slug.substr(start, end - start);
        if (!piece.empty()) {
            if (!out.empty()) out.push_back(' ');
            out += upper_case_first(piece);
        }
        start = end + 1;
    }
    return out;
}

Result<std::string, PyErrorValue> list_domains_json(std::optional<std::string_view> kind,
                                                    std::optional<std::uint64_t> limit) {
    std::optional<ng::NamedGeometryKind> wanted;
    if (kind) {
        const std::string k = normalize_slug(*kind);
        if (k == "country") wanted = ng::NamedGeometryKind::Country;
        else if (k == "metro" || k == "city") wanted = ng::NamedGeometryKind::Metro;
        else if (k == "region") wanted = ng::NamedGeometryKind::Region;
        else if (k == "watch_area" || k == "watch") wanted = ng::NamedGeometryKind::WatchArea;
        else if (k == "route") wanted = ng::NamedGeometryKind::Route;
        else if (k == "other") wanted = ng::NamedGeometryKind::Other;
        else return fail(PyErrorValue::value_error(fmt::format("unsupported domain kind '{}'", k)));
    }

    std::vector<const ng::NamedGeometryAsset*> kept;
    // kept points into this catalog's assets, so it has to stay alive until the JSON is written.
    const ng::NamedGeometryCatalog catalog = ng::built_in_named_geometry_catalog();
    for (const ng::NamedGeometryAsset& asset : catalog.assets) {
        if (asset.geometry.bounds() && (!wanted || asset.kind == *wanted)) kept.push_back(&asset);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->slug < b->slug; });
    // Cut after the sort, so a limit of 2 gives the first two slugs in order; count below is then
    // 2, not the number of matches.
    if (limit && *limit < kept.size()) kept.resize(static_cast<std::size_t>(*limit));

    json::Writer w;
    w.begin_object().key("count").u64(kept.size()).key("domains").begin_array();
    for (const ng::NamedGeometryAsset* asset : kept) {
        // Safe to dereference because the filter above kept only assets that have bounds.
        const auto bounds = *asset->geometry.bounds();
        w.begin_object().key("bounds").begin_array();
        for (const double b : bounds) w.f64(b);
        w.end_array().key("groups").begin_array();
        for (const std::string& g : asset->groups) w.string(g);
        w.end_array().key("kind").string(ng::kind_text(asset->kind)).key("label").string(asset->label);
        w.key("slug").string(asset->slug).key("tags").begin_array();
        for (const std::string& t : asset->tags) w.string(t);
        w.end_array().end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

}  // namespace vorlant_python
