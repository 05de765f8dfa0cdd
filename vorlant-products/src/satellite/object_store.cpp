/*
 * Finds GOES satellite objects in S3-style buckets, fetches them over HTTP and keeps them in a
 * local cache checked by SHA-256. resolve_bucket and goes_hour_prefix give the bucket and prefix,
 * list_s3_objects pages through the listing, and download_object_to_path serves a listed object
 * from the cache or the network. Listings and downloads both go through get_body, which bounds the
 * body and marks whether a failure is worth another attempt; no attempt is repeated here. Keys
 * come from the server, so the cache path functions check them before the caller passes a path to
 * the download.
 */
#include "vorlant_products/satellite/object_store.hpp"

#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vorlant_base/json.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_core/network.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"
#include "vorlant_products/plans/atomic_output.hpp"

namespace vorlant_products::satellite {

namespace fs = std::filesystem;
using vorlant_base::fail;
namespace http = kelvane_core::download::client;

namespace {

// Room of 16 MiB above the listed size, so a body slightly longer than listed arrives whole and is
// reported as a byte count mismatch, not as a body over the limit.
constexpr std::uint64_t kSizeMargin = 16'777'216;
// Floor of 32 MiB for the body limit; it matters for small objects and for those whose size is
// listed as 0.
constexpr std::uint64_t kMinimumObjectLimit = 33'554'432;

// A name that passes becomes a directory in bucket_dir and part of the host name in endpoint, so
// dots and slashes are refused.
bool is_bucket_name(std::string_view s) {
    if (s.size() < 3 || s.size() > 63) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool is_prefix_word(std::string_view s) {
    if (s.empty() || s.size() > 63) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Absent, non-digit, zero or too long text gives nothing, and the setting keeps its default. The
// limit of 19 digits keeps stoull in range: 9999999999999999999 is below the 64-bit maximum of
// 18446744073709551615, while a 20-digit number may not be.
std::optional<std::uint64_t> positive_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = vorlant_base::trim_white_space(*text);
    if (!vorlant_base::all_ascii_digits(t) || t.size() > 19) return std::nullopt;
    const std::uint64_t v = std::stoull(std::string(t));
    if (v == 0) return std::nullopt;
    return v;
}

// "https://{bucket}.host[:port]" with the placeholder once, in the host.
bool is_endpoint_template(std::string_view t) {
    if (t.ends_with('/')) t.remove_suffix(1);
    std::string_view rest;
    if (t.starts_with("https://")) rest = t.substr(8);
    else if (t.starts_with("http://")) rest = t.substr(7);
    else return false;
    const auto at = rest.find("{bucket}");
    if (at == std::string_view::npos || rest.find("{bucket}", at + 1) != std::string_view::npos) return false;
    std::string host(rest);
    // The host test gets a plain word in place of the placeholder, whose braces cannot stand in a
    // host name; 8 is the length of {bucket}.
    host.replace(at, 8, "bucket");
    return vorlant_core::is_host_with_port(host);
}

// Works in one pass from left to right, and text put in is not searched again within the call.
// from must not be empty, or the position would never move.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (s.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out.append(to);
    }
    out.append(s, at);
    s = std::move(out);
}

bool valid_utf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(s, pos, c);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// Text that is not a plain number, with one leading + allowed, or that does not fit 64 bits gives
// 0. For download_object_to_path a 0 means that the body length cannot be checked.
std::uint64_t listed_size(const std::optional<std::string>& text) {
    if (!text) return 0;
    std::string_view t = *text;
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: with v at 1844674407370955161 a next digit of 5 gives exactly
        // the maximum and passes, while a 6 would wrap and gives 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

// One GET whose body is bounded while it arrives. A failed exchange is
// worth another attempt unless the host was given up (no such name, or the
// connection refused) or the server answered below 500; a body cut part way
// is, a body refused by the limit is not.
Result<std::vector<std::uint8_t>, StoreFailure> get_body(const Agent& agent, const std::string& url,
                                                         std::uint64_t limit) {
    http::BodyRules rules;
    rules.limit = limit;
    auto response = agent.get(url, std::nullopt, rules);
    if (!response) {
        const http::HttpClientError& e = response.error();
        // A bad status can arrive as an error here or as a response below, and both follow one
        // rule: 500 and above may be tried again, a 404 may not.
        const bool again = e.is_status() ? e.status >= 500 : !e.host_given_up;
        return fail(StoreFailure{boxed_error(e.text), again});
    }
    if (const std::uint16_t status = response->head.status; status >= 300)
        return fail(StoreFailure{boxed_error(fmt::format("status {}", http::status_text(status))), status >= 500});
    if (response->body_error) return fail(StoreFailure{boxed_error(*response->body_error), response->body_cut});
    return std::move(response->body);
}

// Checks one key and gives its relative path.
Result<fs::path, ProductsError> key_path(std::string_view key) {
    const auto refuse = [&](std::string_view why) {
        return fail(boxed_error(fmt::format("refusing object key {}: {}", vorlant_base::debug_quoted(key), why)));
    };
    if (key.empty()) return refuse("empty");
    if (key.front() == '/') return refuse("absolute");
    for (char c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return refuse("control character");
        // Windows takes a backslash as a separator, so it could hide a .. component from the split
        // on / below.
        if (c == '\\') return refuse("backslash");
    }
    fs::path rel;
    for (std::size_t at = 0;;) {
        const auto slash = key.find('/', at);
        const std::string_view part = key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // The split keeps empty pieces, so a//b and a trailing slash are refused as well.
        if (part.empty() || part == "." || part == "..") return refuse("empty, \".\" or \"..\" component");
        rel /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return rel;
}

Result<fs::path, ProductsError> bucket_dir(const fs::path& cache_root, std::string_view bucket) {
    if (!is_bucket_name(bucket)) return fail(boxed_error(fmt::format("unsupported GOES satellite: {}", bucket)));
    return cache_root / "satellite" / std::string(bucket);
}

// A second check after key_path, on the normalised result: the joined path must still lie below
// base. It also catches a component that replaces the base when joined, as one with a drive name
// can on Windows. It compares path text only and does not resolve symbolic links.
Result<fs::path, ProductsError> join_under(const fs::path& base, const fs::path& rel, std::string_view key) {
    const fs::path joined = (base / rel).lexically_normal();
    const fs::path back = joined.lexically_relative(base.lexically_normal());
    if (back.empty() || *back.begin() == "..")
        return fail(boxed_error(fmt::format("refusing object key {}: outside the bucket directory",
                                            vorlant_base::debug_quoted(key))));
    return joined;
}

// The digest kept beside a cached object: its key, length and SHA-256, as
// the model fetch cache keeps them in its metadata.
std::string digest_text(std::string_view key, std::span<const std::uint8_t> bytes) {
    vorlant_base::json::Writer w;
    w.begin_object();
    w.key("schema_version").u64(1);
    w.key("key").string(key);
    w.key("bytes_len").u64(bytes.size());
    w.key("bytes_sha256").string(vorlant_io::cache::sha256_hex(bytes));
    w.end_object();
    return std::move(w).take();
}

// The SHA-256 the digest file at `path` keeps for `key` and `length`;
// nothing when it is absent, unreadable, or kept for another key or length.
std::optional<std::string> kept_digest(const fs::path& path, std::string_view key, std::uint64_t length) {
    using vorlant_base::json::Kind;
    const auto bytes = vorlant_io::cache::read_whole_file(path);
    if (!bytes) return std::nullopt;
    const auto doc = vorlant_base::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!doc || doc->kind() != Kind::Object) return std::nullopt;
    const auto* version = doc->find("schema_version");
    const auto* kept_key = doc->find("key");
    const auto* kept_len = doc->find("bytes_len");
    const auto* digest = doc->find("bytes_sha256");
    // Numbers are compared as text with what digest_text writes, so a version of 1.0 does not
    // match, and a change of the fields there has to be made here too. A mismatch counts as no
    // digest, not as an error.
    if (!version || version->kind() != Kind::Number || version->text() != "1" || !kept_key ||
        kept_key->kind() != Kind::String || kept_key->text() != key || !kept_len || kept_len->kind() != Kind::Number ||
        kept_len->text() != std::to_string(length) || !digest || digest->kind() != Kind::String) {
        return std::nullopt;
    }
    return digest->text();
}

}  // namespace

// Appends to the whole file name, extension included, so a.nc and a.h5 in one directory keep
// separate digests: a.nc gives a.nc.sha256.json.
fs::path object_digest_path(const fs::path& object_path) {
    return object_path.parent_path() / (object_path.filename().string() + ".sha256.json");
}

namespace {

// Whether the cached file at `path` is the listed object: first its length,
// then the digest kept beside it. A file whose digest differs is set aside
// with its digest file (neither is read again); a file without a digest of
// its own (an interrupted store, an older cache) is simply fetched again.
bool cached_copy_holds(const fs::path& path, const S3Object& object) {
    std::error_code ec;
    const auto length = fs::file_size(path, ec);
    if (ec || length != object.size) return false;
    const fs::path digest_path = object_digest_path(path);
    const auto kept = kept_digest(digest_path, object.key, length);
    if (!kept) return false;
    const auto actual = vorlant_io::cache::sha256_of_file(path);
    // The length is compared again because the file can change between file_size and the hash.
    if (actual && actual->bytes_len == length && actual->sha256 == *kept) return true;
    // A file that could not be hashed stays in place; only one that was read and found different
    // is set aside.
    if (actual) {
        const fs::path both[] = {path, digest_path};
        vorlant_io::cache::quarantine_cache_paths(both, "satellite_digest_mismatch");
    }
    return false;
}

}  // namespace

Result<StoreSettings, ProductsError> StoreSettings::from_environment(const vorlant_base::Environment& env) {
    StoreSettings s;
    // The order must match buckets and the rows of kNames in resolve_bucket, because all three are
    // joined by index.
    static constexpr std::string_view kBucketVariables[4] = {"VORLANT_GOES16_BUCKET", "VORLANT_GOES17_BUCKET",
                                                             "VORLANT_GOES18_BUCKET", "VORLANT_GOES19_BUCKET"};
    for (std::size_t i = 0; i < 4; ++i) {
        // An unusable name is passed over and the default stays; of these settings only the
        // endpoint gives an error.
        if (auto v = env.get(kBucketVariables[i]); v && is_bucket_name(*v)) s.buckets[i] = *v;
    }
    if (auto v = env.get("VORLANT_GOES_BUCKET_PREFIX"); v && is_prefix_word(*v)) s.bucket_prefix = *v;
    // An endpoint is where every request goes: one that cannot be used is
    // refused rather than passed over for the public archive.
    if (auto v = env.get("VORLANT_GOES_ENDPOINT"); v && !vorlant_base::trim_white_space(*v).empty()) {
        if (!is_endpoint_template(*v)) {
            return fail(boxed_error(fmt::format(
                "VORLANT_GOES_ENDPOINT {} is not an endpoint template: it must be http://{{bucket}}.HOST[:PORT] or "
                "https://{{bucket}}.HOST[:PORT], {{bucket}} once in the host name, where each bucket's name goes "
                "(the default is https://{{bucket}}.s3.amazonaws.com)",
                vorlant_base::debug_quoted(*v))));
        }
        s.endpoint_template = *v;
        // list_s3_objects and object_url add their own slash after the endpoint, so the stored
        // template ends without one.
        if (s.endpoint_template.ends_with('/')) s.endpoint_template.pop_back();
    }
    if (auto v = positive_number(env.get("VORLANT_GOES_TIMEOUT_SECONDS"))) s.timeout_seconds = *v;
    if (auto v = positive_number(env.get("VORLANT_GOES_MAX_OBJECT_BYTES"))) s.max_object_bytes = *v;
    // The setting is 32 bits wide. A larger value is ignored rather than cut down, as 4294967297
    // would become 1.
    if (auto v = positive_number(env.get("VORLANT_GOES_MAX_LISTING_PAGES")); v && *v <= UINT32_MAX)
        s.max_listing_pages = static_cast<std::uint32_t>(*v);
    return s;
}

std::string StoreSettings::endpoint(std::string_view bucket) const {
    std::string out = endpoint_template;
    if (const auto at = out.find("{bucket}"); at != std::string::npos) out.replace(at, 8, bucket);
    return out;
}

ProductsError boxed_error(std::string message) { return ProductsError::message(std::move(message)); }

Agent build_agent(const StoreSettings& settings) {
    return http::build_agent(http::Duration{settings.timeout_seconds, 0}, http::kDefaultStallTime,
                             http::UnreachableHostRule::GiveUp);
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash is escaped
// too, a/b c giving a%2Fb%20c, which is why object_url splits the key first.
std::string url_query_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

// A plain text search and not an XML parser: it takes the first opening tag without attributes and
// the first closing tag after it. If either is missing it gives nothing; an empty element gives an
// empty string.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + open.size();
    const auto end = text.find(close, from);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(from, end - from));
    replace_all(value, "&amp;", "&");
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&apos;", "'");
    return value;
}

ListingPage parse_listing_page(std::string_view body) {
    ListingPage page;
    constexpr std::string_view kOpen = "<Contents>";
    constexpr std::string_view kClose = "</Contents>";
    // Each piece runs to the next "<Contents>", so every byte is searched a
    // bounded number of times whatever the body holds.
    std::size_t at = body.find(kOpen);
    while (at != std::string_view::npos) {
        const std::size_t from = at + kOpen.size();
        const std::size_t next = body.find(kOpen, from);
        std::string_view piece = body.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
        // The last piece runs to the end of the body; the cut keeps what follows the entry out of
        // its fields.
        if (const auto close = piece.find(kClose); close != std::string_view::npos) piece = piece.substr(0, close);
        // Moved on before the continue below, or an entry without a key would be searched forever.
        at = next;
        auto key = extract_xml_tag(piece, "Key");
        if (!key || key->empty()) continue;
        S3Object object;
        object.key = std::move(*key);
        object.size = listed_size(extract_xml_tag(piece, "Size"));
        object.last_modified = extract_xml_tag(piece, "LastModified").value_or("");
        page.objects.push_back(std::move(object));
    }
    // Taken from the whole body because the token belongs to the page and not to an entry. Its
    // absence tells list_s3_objects that this was the last page.
    page.next_token = extract_xml_tag(body, "NextContinuationToken");
    return page;
}

// Collects pages until one has no continuation token. A failure on a later page drops the objects
// of the earlier ones, so a short listing is not returned as a full one. Failures of get_body keep
// their retry mark; the refusals made here carry false.
Result<std::vector<S3Object>, StoreFailure> list_s3_objects(const Agent& agent, const StoreSettings& settings,
                                                            std::string_view bucket, std::string_view prefix) {
    const auto refuse = [](std::string text) { return fail(StoreFailure{boxed_error(std::move(text)), false}); };
    if (!is_bucket_name(bucket)) return refuse(fmt::format("unsupported GOES satellite: {}", bucket));
    std::vector<S3Object> objects;
    std::optional<std::string> token;
    std::set<std::string> seen;
    for (std::uint32_t page = 0;; ++page) {
        if (page >= settings.max_listing_pages)
            return refuse(fmt::format("listing of {} did not end within {} pages", prefix, settings.max_listing_pages));
        std::string url = fmt::format("{}/?list-type=2&prefix={}&max-keys=1000", settings.endpoint(bucket),
                                      url_query_encode(prefix));
        if (token) url += "&continuation-token=" + url_query_encode(*token);
        const auto body = VORLANT_TRY(get_body(agent, url, kListingBodyLimit));
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (!valid_utf8(text)) return refuse(fmt::format("listing of {} is not valid UTF-8", prefix));
        ListingPage parsed = parse_listing_page(text);
        for (auto& o : parsed.objects) objects.push_back(std::move(o));
        if (!parsed.next_token) return objects;
        // A token seen before means the listing goes round in a circle. The page limit would end
        // it too, but only after more requests.
        if (!seen.insert(*parsed.next_token).second)
            return refuse(fmt::format("listing of {} repeated continuation token {}", prefix,
                                      vorlant_base::debug_quoted(*parsed.next_token)));
        token = std::move(parsed.next_token);
    }
}

// Builds product, year, day of year and hour, each followed by a slash. The two mesoscale sectors
// share one product directory, so M1 and M2 lose their digit: ABI-L2-CMIPM1 looks under
// ABI-L2-CMIPM.
std::string goes_hour_prefix(std::string_view product, UtcTime time) {
    using namespace std::chrono;
    std::string p(vorlant_base::trim_white_space(product));
    if (p.size() > 1) {
        const std::string upper = vorlant_base::ascii_uppercase(p);
        if (upper.ends_with("M1") || upper.ends_with("M2")) p.pop_back();
    }
    const sys_days d = floor<days>(time);
    const year_month_day ymd(d);
    const sys_days jan1 = sys_days(year_month_day(ymd.year(), January, day{1}));
    // The first of January is day 1, hence the + 1: on 1 March of a leap year 60 days have passed,
    // which gives 061.
    const auto doy = (d - jan1).count() + 1;
    const auto hour = duration_cast<hours>(time - d).count();
    return fmt::format("{}/{:04}/{:03}/{:02}/", p, static_cast<int>(ymd.year()), doy, hour);
}

// Compares without hyphens, then puts the prefix back as configured: with the prefix my-goes,
// My-GOES-18 becomes mygoes18 and then my-goes18. Hyphens after the prefix stay removed. Text of 7
// characters or fewer without its hyphens does not match.
std::optional<std::string> bucket_from_prefixed_text(const StoreSettings& settings, std::string_view satellite) {
    std::string t = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(satellite));
    std::erase(t, '-');
    std::string plain = settings.bucket_prefix;
    std::erase(plain, '-');
    if (t.size() <= 7 || plain.empty() || !t.starts_with(plain)) return std::nullopt;
    t.replace(0, plain.size(), settings.bucket_prefix);
    return t;
}

Result<std::string, ProductsError> resolve_bucket(const StoreSettings& settings, std::string_view satellite) {
    std::string t = vorlant_base::ascii_lowercase(vorlant_base::trim_white_space(satellite));
    std::erase(t, '-');
    static constexpr std::string_view kNames[4][2] = {
        {"goes16", "g16"}, {"goes17", "g17"}, {"goes18", "g18"}, {"goes19", "g19"}};
    for (std::size_t i = 0; i < 4; ++i) {
        if (t == kNames[i][0] || t == kNames[i][1]) return settings.buckets[i];
    }
    // What follows the prefix is still the caller's text, so the result must pass the bucket rule
    // before it is used.
    if (auto bucket = bucket_from_prefixed_text(settings, satellite); bucket && is_bucket_name(*bucket)) return *bucket;
    return fail(boxed_error(fmt::format("unsupported GOES satellite: {}", satellite)));
}

Result<fs::path, ProductsError> object_cache_path(const fs::path& cache_root, std::string_view bucket,
                                                  std::string_view key) {
    const fs::path base = VORLANT_TRY(bucket_dir(cache_root, bucket));
    const fs::path rel = VORLANT_TRY(key_path(key));
    return join_under(base, rel, key);
}

// Puts files in one directory under the last component of their key. The whole key is checked
// first, which also ensures that this name is not empty. Keys that differ only in their
// directories share a file; the key kept in the digest then makes cached_copy_holds refuse the
// other's copy.
Result<fs::path, ProductsError> glm_cache_path(const fs::path& cache_root, std::string_view bucket,
                                               std::string_view key) {
    const fs::path base = VORLANT_TRY(bucket_dir(cache_root, bucket));
    VORLANT_TRY(key_path(key));
    const auto slash = key.rfind('/');
    const std::string name(slash == std::string_view::npos ? key : key.substr(slash + 1));
    return join_under(base, fs::path("GLM-L2-LCFA") / "latest" / name, key);
}

// Encodes only between the slashes, so they stay separators while a space is escaped: the key a/b
// c ends the URL as /a/b%20c.
std::string object_url(const StoreSettings& settings, std::string_view bucket, std::string_view key) {
    std::string url = settings.endpoint(bucket);
    for (std::size_t at = 0;;) {
        const auto slash = key.find('/', at);
        url += '/';
        url += url_query_encode(key.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return url;
}

// use_cache set to false skips only the look into the cache; the fetched object is still stored
// with its digest. path is used as given, with no check against the key. Of a failure in get_body
// only the text is passed on, not the retry mark.
Result<DownloadedObject, ProductsError> download_object_to_path(const Agent& agent, const StoreSettings& settings,
                                                                std::string_view bucket, const fs::path& path,
                                                                const S3Object& object, bool use_cache) {
    DownloadedObject out{object.key, path, object.last_modified, object.size, false};
    if (use_cache && cached_copy_holds(path, object)) {
        out.cache_hit = true;
        return out;
    }
    // Tested after the cache, so a copy already held is served even when it is above the limit.
    if (object.size > settings.max_object_bytes)
        return fail(boxed_error(fmt::format("object {} of {} bytes is larger than the limit of {} bytes", object.key,
                                            object.size, settings.max_object_bytes)));
    const std::uint64_t margin =
        object.size > UINT64_MAX - kSizeMargin ? UINT64_MAX : object.size + kSizeMargin;
    // An object of 5000000 bytes gets the floor of 33554432, as 21777216 is below it; one of
    // 100000000 gets 116777216. max_object_bytes caps both, even below the floor.
    const std::uint64_t limit = std::min(std::max(margin, kMinimumObjectLimit), settings.max_object_bytes);
    // The client's own text ("status 503 Service Unavailable") names no
    // object: the URL goes with it.
    const std::string url = object_url(settings, bucket, object.key);
    auto got = get_body(agent, url, limit);
    if (!got) return fail(boxed_error(fmt::format("download of {} failed: {}", url, got.error().message())));
    const std::vector<std::uint8_t> body = std::move(*got);
    // A listed size of 0 skips the test, because listed_size also gives 0 for a missing or
    // unreadable size.
    if (object.size != 0 && body.size() != object.size)
        return fail(boxed_error(fmt::format("downloaded byte count mismatch for {}: expected {}, got {}", object.key,
                                            object.size, body.size())));
    // The object first: an interrupted store leaves it without a digest, and
    // it is fetched again.
    VORLANT_TRY(publication::atomic_write_bytes(path, body));
    const std::string digest = digest_text(object.key, body);
    // If this write fails the call fails too, although the object is already in place.
    VORLANT_TRY(publication::atomic_write_bytes(object_digest_path(path), std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size())));
    return out;
}

// Filled by position, so the order must follow the fields of GoesSourceFile. The URL is built
// again from the key, so a cache hit names its source as well.
GoesSourceFile source_file_record(const StoreSettings& settings, std::string_view bucket,
                                  const DownloadedObject& download) {
    return GoesSourceFile{download.key,           object_url(settings, bucket, download.key), download.size,
                          download.last_modified, download.local_path,                        download.cache_hit};
}

// The fetch cache names its directories by the same rule.
std::string sanitize_component(std::string_view text) { return vorlant_io::cache::sanitize_component(text); }

}  // namespace vorlant_products::satellite
