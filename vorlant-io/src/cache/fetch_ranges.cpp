// fetch_ranges.json: which messages of its file a ranged fetch entry holds,
// so that a request for some of them is cut from it instead of fetched.

#include <algorithm>

#include <fmt/format.h>

#include "../lib/fetch_internal.hpp"
#include "entry_lock.hpp"
#include "vorlant_base/json.hpp"
#include "vorlant_io/model_file_check.hpp"

namespace vorlant_io::cache {

namespace {

namespace json = vorlant_base::json;
using kelvane_core::download::idx::ByteRange;
using kelvane_core::download::idx::kOpenEnd;

// What an entry's fetch_ranges.json says: the ranges of the entry's bytes
// (whose SHA-256 it names) and the inventory they were chosen by.
struct StoredRanges {
    std::string bytes_sha256;
    FetchedRanges ranges;
};

// The position of a name here is the index that the switch in parse_stored gets, so the two must
// be reordered or extended together. fetch_ranges_text writes the same names.
constexpr json::FieldSpec kFields[] = {{"bytes_sha256"}, {"inventory"}, {"ranges"}, {"last_to_end"}};

// Both offsets of a pair belong to the range. Refusing a first above its last keeps the length
// `last - first + 1` in cut from wrapping below zero; equal offsets are a range of one byte.
Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, json::Error> read_ranges(const json::Value& v) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (v.kind() != json::Kind::Array) return vorlant_base::fail(json::Error{"ranges are not an array", v.start()});
    for (const json::Value& item : v.items()) {
        const auto pair = json::read<std::vector<std::uint64_t>>(item);
        if (!pair || pair->size() != 2 || (*pair)[0] > (*pair)[1]) {
            return vorlant_base::fail(json::Error{"a range is not two ascending offsets", item.start()});
        }
        out.emplace_back((*pair)[0], (*pair)[1]);
    }
    return out;
}

// Broken JSON and a field of the wrong form both give nothing, so the caller passes over the entry
// instead of failing the request.
std::optional<StoredRanges> parse_stored(std::string_view text) {
    const auto tree = json::parse(text);
    if (!tree) return std::nullopt;
    StoredRanges out;
    const auto read = json::read_record(*tree, "CachedFetchRanges", kFields,
                                        [&](std::size_t i, const json::Value& f) -> Result<void, json::Error> {
                                            switch (i) {
                                                case 0: out.bytes_sha256 = VORLANT_TRY(json::read<std::string>(f)); break;
                                                case 1: out.ranges.inventory = VORLANT_TRY(json::read<std::string>(f)); break;
                                                case 2: out.ranges.ranges = VORLANT_TRY(read_ranges(f)); break;
                                                case 3: out.ranges.last_to_end = VORLANT_TRY(json::read<bool>(f)); break;
                                            }
                                            return {};
                                        });
    if (!read) return std::nullopt;
    return out;
}

std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The bytes of `wanted` (ranges of the file) out of an entry's bytes that
// hold `stored`; nothing when a wanted range is not wholly held.
std::optional<FetchResult> cut(const FetchResult& held, const FetchedRanges& stored,
                               const std::vector<ByteRange>& wanted) {
    // Where each stored range's bytes start in the entry's bytes.
    std::vector<std::uint64_t> starts;
    // With stored ranges 100-199 and 300-349, `starts` becomes 0 and 100, and `at` ends at 150,
    // the size the entry's bytes must have.
    std::uint64_t at = 0;
    for (const auto& r : stored.ranges) {
        starts.push_back(at);
        at += r.second - r.first + 1;
    }
    // Another total means the offsets do not describe these bytes, and copying by them would take
    // the wrong messages or run past the end.
    if (at != held.bytes.size()) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    FetchedRanges taken{stored.inventory, {}, false};
    for (const ByteRange& w : wanted) {
        const bool to_end = w.second == kOpenEnd;
        std::optional<std::size_t> in;
        for (std::size_t k = 0; k < stored.ranges.size(); ++k) {
            const auto& s = stored.ranges[k];
            const bool last = k + 1 == stored.ranges.size();
            // The first stored range that holds the wanted start decides. A wanted 150-320 starts
            // in 100-199 but runs past it, so it is refused even though 300-349 holds its tail.
            if (s.first > w.first || w.first > s.second) continue;
            // An open-ended range can only be cut from a last stored range that was itself fetched
            // to the end of the file; otherwise the file may go on after the held bytes.
            if (to_end ? (last && stored.last_to_end) : w.second <= s.second) in = k;
            break;
        }
        if (!in) return std::nullopt;
        const auto& s = stored.ranges[*in];
        const std::uint64_t end = to_end ? s.second : w.second;
        // Wanted 310-319 lies in the second stored range, so `from` is 100 + 10 = 110 and `length`
        // is 10. An open end from 320 stops at 349: `from` is 120 and `length` is 30.
        const std::uint64_t from = starts[*in] + (w.first - s.first);
        const std::uint64_t length = end - w.first + 1;
        bytes.insert(bytes.end(), held.bytes.data() + from, held.bytes.data() + from + length);
        taken.ranges.emplace_back(w.first, end);
        // The value of the last wanted range is the one that stays, since the flag speaks of the
        // last range in the list.
        taken.last_to_end = to_end;
    }
    return FetchResult{held.url, std::move(bytes), held.source, std::move(taken)};
}

}  // namespace

// The digest ties the ranges to the entry's bytes: cut_from_cached_ranges compares it with the
// loaded bytes before it uses any offset.
std::string fetch_ranges_text(const FetchedRanges& ranges, std::string_view bytes_sha256) {
    json::Writer w;
    w.begin_object();
    w.key("bytes_sha256").string(bytes_sha256);
    w.key("inventory").string(ranges.inventory);
    w.key("ranges").begin_array();
    for (const auto& [first, last] : ranges.ranges) {
        w.begin_array();
        w.u64(first);
        w.u64(last);
        w.end_array();
    }
    w.end_array();
    w.key("last_to_end").boolean(ranges.last_to_end);
    w.end_object();
    return std::move(w).take();
}

Result<std::optional<FetchResult>, IoError> detail::cut_from_cached_ranges(const fs::path& cache_root,
                                                                           const FetchRequest& request) try {
    if (request.variable_patterns.empty() || request.earth2_ensemble) return std::optional<FetchResult>();
    const fs::path own = fetch_cache_paths(cache_root, request).first.parent_path();
    std::error_code ec;
    std::vector<fs::path> entries;
    // A directory that cannot be listed sets `ec` and leaves the list empty, so the outcome is
    // "nothing cached" and not an error.
    for (fs::directory_iterator it(own.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() != own && it->is_directory(ec)) entries.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the same entry win each time when several
    // could serve the request.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& dir : entries) {
        const auto ranges_text = read_text(dir / kRangesFileName);
        // An entry without a ranges file is passed over before its metadata is read.
        const auto metadata_text = ranges_text ? read_text(dir / kMetadataFileName) : std::nullopt;
        if (!metadata_text) continue;
        const auto stored = parse_stored(*ranges_text);
        const auto tree = json::parse(*metadata_text);
        if (!stored || !tree) continue;
        const auto metadata = json::read<VersionedJsonPayload<CachedFetchMetadata>>(*tree);
        if (!metadata || metadata->schema_version != kFetchMetadataSchemaVersion) continue;
        // The entry of the same file, fetched with other patterns.
        FetchRequest sibling = request;
        sibling.variable_patterns = metadata->payload.variable_patterns;
        // With the entry's patterns put into this request, the computed path must lead back to
        // `dir`. If it does not, the entry differs in something besides its patterns and its bytes
        // may be of another file.
        if (sibling.variable_patterns.empty() || fetch_cache_paths(cache_root, sibling).first.parent_path() != dir) {
            continue;
        }
        // An entry that is not found is passed over, while a load error ends the whole search.
        const auto held = VORLANT_TRY(load_cached_fetch(cache_root, sibling, EntryLockHeld::No, Content::NotChecked));
        if (!held) continue;
        const std::string digest =
            held->result.bytes.known_sha256().empty() ? sha256_hex(held->result.bytes) : held->result.bytes.known_sha256();
        // The ranges and the bytes are read separately, so one may be newer than the other;
        // offsets are used only on the bytes they were written for.
        if (digest != stored->bytes_sha256) continue;
        // The messages this request's patterns choose in the same inventory,
        // as a fetch of them would: the same ranges, merged the same way.
        const auto wanted =
            vorlant_io::detail::chosen_ranges(kelvane_core::download::idx::parse_inventory(stored->ranges.inventory),
                                              request.variable_patterns);
        // Without this check, cut would succeed on an empty list and return a result of zero
        // bytes.
        if (wanted.empty()) continue;
        auto result = cut(held->result, stored->ranges, wanted);
        if (!result || model_file_mismatch(request, result->bytes)) continue;
        return std::optional<FetchResult>(std::move(result));
    }
    return std::optional<FetchResult>();
} catch (const std::exception& e) {
    return vorlant_base::fail(IoError::Cache{fmt::format("failed to read the cached entries of {}: {}",
                                                         request.request.product, e.what())});
}

}  // namespace vorlant_io::cache
