#include "vorlant_io/cache/fetch_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "entry_lock.hpp"
#include "files.hpp"
#include "verified_bytes.hpp"
#include "vorlant_base/text.hpp"
#include "vorlant_io/cache/atomic_file.hpp"
#include "vorlant_io/model_file_check.hpp"

namespace vorlant_io::cache {

namespace {

using vorlant_base::fail;

constexpr std::size_t kVariablesComponentLimit = 120;
// The most a file read reserves before its bytes arrive.
constexpr std::uint64_t kFirstReserve = 256ULL << 20;

// The reason tags of one tree of the cache.
struct EntryTags {
    std::string_view incomplete;
    std::string_view bytes_read;
    std::string_view metadata_read;
    std::string_view metadata_decode;
    std::string_view mismatch;
    std::string_view content;  // intact, but not the model file the request asks for
};

constexpr EntryTags kFetchTags{"incomplete_fetch_cache",      "fetch_bytes_read_error",  "fetch_metadata_read_error",
                               "fetch_metadata_decode_error", "fetch_metadata_mismatch", "fetch_content_mismatch"};
constexpr EntryTags kRawTags{"incomplete_raw_fetch_cache",      "raw_fetch_bytes_read_error",
                             "raw_fetch_metadata_read_error",   "raw_fetch_metadata_decode_error",
                             "raw_fetch_metadata_mismatch",     "raw_fetch_content_mismatch"};

// A run date enters the path only in the form the calendar check allows.
std::string date_component(std::string_view date) {
    if (date.size() == 8 && vorlant_base::all_ascii_digits(date)) return std::string(date);
    return sanitize_component(date);
}

std::string variables_component(const std::vector<std::string>& patterns) {
    if (patterns.empty()) return "full";
    std::string joined;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (i) joined += "__";
        joined += patterns[i];
    }
    std::string text = sanitize_component(joined);
    if (text.size() <= kVariablesComponentLimit) return text;
    // Lists that share their first 120 characters would otherwise share one
    // entry and move each other's files aside on every load; the digest of the
    // whole list keeps them apart.
    std::string whole;
    for (const std::string& p : patterns) {
        whole += p;
        whole.push_back('\0');
    }
    const std::string digest = sha256_hex(as_bytes_span(whole));
    return fmt::format("{}__{}vars__{}", std::string_view(text).substr(0, kVariablesComponentLimit), patterns.size(),
                       std::string_view(digest).substr(0, 16));
}

CachedFetchMetadata metadata_for(const FetchRequest& request, const FetchResult& result,
                                 std::vector<std::string> patterns) {
    return CachedFetchMetadata{request.request,
                               request.source_override,
                               std::move(patterns),
                               request.earth2_ensemble,
                               result.source,
                               result.url,
                               request.request.product,
                               result.bytes.size(),
                               sha256_hex(result.bytes)};
}

Result<CachedFetchResult, IoError> store_entry(const fs::path& bytes_path, const fs::path& metadata_path,
                                               const CachedFetchMetadata& metadata, const FetchResult& result) try {
    if (auto made = create_directories_private(bytes_path.parent_path()); !made) return fail(cache_error(made.error()));
    // Bytes before metadata: an interrupted store leaves bytes without
    // metadata, which the next load sets aside as incomplete. The ranges
    // between them name the bytes' digest: ranges of other bytes are never
    // read. They only spare later requests a fetch: an entry whose ranges
    // could not be written (a full cache) is whole without them.
    VORLANT_TRY(atomic_write_bytes(bytes_path, result.bytes));
    if (result.ranges) {
        (void)atomic_write_bytes(bytes_path.parent_path() / kRangesFileName,
                                 as_bytes_span(fetch_ranges_text(*result.ranges, metadata.bytes_sha256)));
    }
    VORLANT_TRY(atomic_write_bytes(metadata_path, as_bytes_span(fetch_metadata_text(metadata))));
    CachedFetchResult stored{result, bytes_path, metadata_path, false};
    stored.result.bytes.remember_sha256(metadata.bytes_sha256);
    return stored;
} catch (const std::exception& e) {
    return fail(IoError::Cache{fmt::format("failed to store {}: {}", bytes_path.string(), e.what())});
}

using EntryCheck = std::function<bool(const CachedFetchMetadata&, std::span<const std::uint8_t>)>;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

using detail::OpenedFile;

std::atomic<std::uint64_t> g_digests_taken{0};
std::atomic<std::uint64_t> g_content_checks{0};

// Whether the opened bytes have the digest `expected`: known from an earlier
// load of the same unchanged file, or hashed now.
bool bytes_have_digest(const OpenedFile& opened, std::string_view expected) {
    const detail::DigestCheck check = detail::check_sha256(opened, opened.bytes, expected);
    if (check != detail::DigestCheck::Remembered) g_digests_taken.fetch_add(1, std::memory_order_relaxed);
    return check != detail::DigestCheck::Mismatch;
}

// Whether the opened bytes, found at `path`, are the model file `request`
// asks for: known from an earlier load of the same unchanged file at the same
// path, or checked now: it walks the headers of every message of a file of
// hundreds of megabytes, for nothing on every warm hit.
bool bytes_are_the_file(const OpenedFile& opened, std::string_view digest, const fs::path& path,
                        const FetchRequest& request) {
    if (detail::content_confirmed(opened, digest, path)) return true;
    g_content_checks.fetch_add(1, std::memory_order_relaxed);
    if (model_file_mismatch(request, opened.bytes)) return false;
    detail::remember_content(opened, digest, path);
    return true;
}

// What one look at an entry found: a hit, a plain miss (no file at all), the
// reason tag of a damaged or foreign entry, or a read that failed for a
// reason that condemns nothing (the error, and which file it was).
struct Examined {
    std::optional<CachedFetchResult> hit;
    std::string_view damage;
    std::error_code failure{};
    fs::path failed_file{};
};

Examined examine_entry(const fs::path& bytes_path, const fs::path& metadata_path, const EntryTags& tags,
                       std::string_view family, const EntryCheck& check, const FetchRequest* content_for) {
    std::error_code ec;
    const bool have_bytes = fs::exists(bytes_path, ec);
    const bool have_metadata = fs::exists(metadata_path, ec);
    if (!have_bytes && !have_metadata) return {};
    if (have_bytes != have_metadata) return {std::nullopt, tags.incomplete};
    OpenedFile opened;
    if (auto read = detail::open_file(bytes_path, opened); !read) {
        // Running out of memory or descriptors says nothing about the entry;
        // a file cut short while read is being changed in place by another
        // program, whose bytes no load can vouch for.
        if (detail::out_of_resources(read.error()) || read.error() == detail::cut_short_error()) {
            return {std::nullopt, {}, read.error()};
        }
        return {std::nullopt, tags.bytes_read};
    }
    auto text = read_whole_file(metadata_path);
    if (!text) {
        if (detail::out_of_resources(text.error())) return {std::nullopt, {}, text.error(), metadata_path};
        return {std::nullopt, tags.metadata_read};
    }
    const auto metadata = load_cached_fetch_metadata(
        std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), opened.bytes, family);
    if (!metadata) return {std::nullopt, tags.metadata_decode};
    if (metadata->bytes_len != opened.bytes.size() || !check(*metadata, opened.bytes) ||
        !bytes_have_digest(opened, metadata->bytes_sha256)) {
        return {std::nullopt, tags.mismatch};
    }
    // Stored whole, but not the file: an archive's wrong answer stored by an
    // older version, which would otherwise fail every later run without the
    // archive being asked again.
    if (content_for && !bytes_are_the_file(opened, metadata->bytes_sha256, bytes_path, *content_for)) {
        return {std::nullopt, tags.content};
    }
    opened.bytes.remember_sha256(metadata->bytes_sha256);
    return {CachedFetchResult{FetchResult{metadata->resolved_url, std::move(opened.bytes), metadata->resolved_source},
                              bytes_path, metadata_path, true},
            {}};
}

Result<std::optional<CachedFetchResult>, IoError> load_entry(const fs::path& bytes_path, const fs::path& metadata_path,
                                                            const EntryTags& tags, std::string_view family,
                                                            const EntryCheck& check, detail::EntryLockHeld held,
                                                            const FetchRequest* content_for) {
    try {
        const fs::path both[] = {bytes_path, metadata_path};
        const auto failed = [&](const Examined& e) {
            const fs::path& file = e.failed_file.empty() ? bytes_path : e.failed_file;
            return IoError::Cache{fmt::format("failed to load {}: {}", file.string(), e.failure.message())};
        };
        Examined found = examine_entry(bytes_path, metadata_path, tags, family, check, content_for);
        if (found.failure) return fail(failed(found));
        if (found.damage.empty()) return std::move(found.hit);
        if (held == detail::EntryLockHeld::Yes) {
            quarantine_cache_paths(both, found.damage);
            return std::nullopt;
        }
        // A store may be under way: its bytes already renamed into place, its
        // metadata not yet, or new bytes beside the old metadata. Only a
        // holder of the entry's lock (whom every store holds it against) may
        // set files aside; while another holds it, the entry is a miss.
        const auto lock = kelvane_core::files::LockFile::try_take(
            detail::entry_lock_path(bytes_path), {}, detail::held_by_older_version(FetchLockTiming{}.stale_after));
        if (!lock) return std::nullopt;
        found = examine_entry(bytes_path, metadata_path, tags, family, check, content_for);
        if (found.failure) return fail(failed(found));
        if (!found.damage.empty()) quarantine_cache_paths(both, found.damage);
        return std::move(found.hit);
    } catch (const std::exception& e) {
        // Memory or descriptors ran out opening a large entry: nothing is
        // wrong with it.
        return fail(IoError::Cache{fmt::format("failed to load {}: {}", bytes_path.string(), e.what())});
    }
}

std::string file_name_text(const fs::path& path) {
    std::string name = path.filename().string();
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = 0;
        const std::size_t n = vorlant_base::decode_utf8(name, pos, c);
        if (n == 0) return "cache";
        pos += n;
    }
    return name.empty() ? "cache" : name;
}

std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

namespace detail {

std::uint64_t fetch_digests_taken() noexcept { return g_digests_taken.load(std::memory_order_relaxed); }
std::uint64_t fetch_content_checks() noexcept { return g_content_checks.load(std::memory_order_relaxed); }

}  // namespace detail

std::span<const std::uint8_t> as_bytes_span(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sanitize_component(std::string_view text) {
    std::string out;
    bool replaced_last = false;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = 0;
        std::size_t n = vorlant_base::decode_utf8(text, pos, c);
        if (n == 0) {
            // A byte that is not UTF-8 counts as one other character.
            n = 1;
            c = 0xFFFD;
        }
        pos += n;
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            replaced_last = false;
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
            replaced_last = false;
        } else if (!replaced_last) {
            out.push_back('_');
            replaced_last = true;
        }
    }
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return "default";
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

std::string forecast_hour_component(std::uint16_t forecast_hour) { return fmt::format("f{:03}", forecast_hour); }

std::string fetch_forecast_component(const FetchRequest& request) {
    if (file_holds_every_forecast_hour(request)) return "all_forecast_hours";
    return forecast_hour_component(request.request.forecast_hour);
}

fs::path artifact_cache_dir_with_forecast_component(const fs::path& cache_root, const FetchRequest& request,
                                                    std::string_view forecast_component) {
    const ModelRunRequest& run = request.request;
    fs::path dir = cache_root / sanitize_component(run.model.slug()) / date_component(run.cycle.date_yyyymmdd) /
                   fmt::format("{:02}z", run.cycle.hour_utc) / std::string(forecast_component) /
                   sanitize_component(run.product) /
                   sanitize_component(request.source_override ? request.source_override->slug() : "auto");
    if (request.earth2_ensemble) dir /= sanitize_component(request.earth2_ensemble->cache_slug());
    return dir / variables_component(request.variable_patterns);
}

std::pair<fs::path, fs::path> fetch_cache_paths(const fs::path& cache_root, const FetchRequest& request) {
    const fs::path dir = artifact_cache_dir_with_forecast_component(cache_root, request, fetch_forecast_component(request));
    return {dir / kBytesFileName, dir / kMetadataFileName};
}

std::pair<fs::path, fs::path> raw_fetch_cache_paths(const fs::path& cache_root, SourceId source, std::string_view url) {
    const fs::path dir = cache_root / "_raw_fetch" / sanitize_component(source.slug()) /
                         sha256_hex(as_bytes_span(url)).substr(0, 16);
    return {dir / kBytesFileName, dir / kMetadataFileName};
}

bool cached_fetch_request_matches(const ModelRunRequest& stored, const FetchRequest& request) {
    const ModelRunRequest& asked = request.request;
    const bool hour_matches = file_holds_every_forecast_hour(request) || stored.forecast_hour == asked.forecast_hour;
    return hour_matches && stored.model == asked.model && stored.cycle.hour_utc == asked.cycle.hour_utc &&
           stored.cycle.date_yyyymmdd == asked.cycle.date_yyyymmdd && stored.product == asked.product;
}

Result<std::optional<CachedFetchResult>, IoError> detail::load_cached_fetch(const fs::path& cache_root,
                                                                            const FetchRequest& request,
                                                                            EntryLockHeld held, Content content) {
    const auto [bytes_path, metadata_path] = fetch_cache_paths(cache_root, request);
    return load_entry(bytes_path, metadata_path, kFetchTags, request.request.product,
                      [&](const CachedFetchMetadata& m, std::span<const std::uint8_t>) {
                          return cached_fetch_request_matches(m.request, request) &&
                                 m.source_override == request.source_override &&
                                 m.variable_patterns == request.variable_patterns &&
                                 m.earth2_ensemble == request.earth2_ensemble &&
                                 m.resolved_family == request.request.product;
                      },
                      held, content == Content::Checked ? &request : nullptr);
}

Result<std::optional<CachedFetchResult>, IoError> load_cached_fetch(const fs::path& cache_root,
                                                                    const FetchRequest& request) {
    return detail::load_cached_fetch(cache_root, request, detail::EntryLockHeld::No, detail::Content::NotChecked);
}

Result<CachedFetchResult, IoError> store_cached_fetch(const fs::path& cache_root, const FetchRequest& request,
                                                      const FetchResult& result) {
    const auto [bytes_path, metadata_path] = fetch_cache_paths(cache_root, request);
    return store_entry(bytes_path, metadata_path, metadata_for(request, result, request.variable_patterns), result);
}

Result<std::optional<CachedFetchResult>, IoError> detail::load_cached_raw_fetch(const fs::path& cache_root,
                                                                                SourceId source, std::string_view url,
                                                                                EntryLockHeld held,
                                                                                const FetchRequest* content_for) {
    const auto [bytes_path, metadata_path] = raw_fetch_cache_paths(cache_root, source, url);
    return load_entry(bytes_path, metadata_path, kRawTags, kRawFetchFamily,
                      [&](const CachedFetchMetadata& m, std::span<const std::uint8_t>) {
                          return m.resolved_source == source && m.resolved_url == url;
                      },
                      held, content_for);
}

Result<std::optional<CachedFetchResult>, IoError> load_cached_raw_fetch(const fs::path& cache_root, SourceId source,
                                                                        std::string_view url) {
    return detail::load_cached_raw_fetch(cache_root, source, url, detail::EntryLockHeld::No, nullptr);
}

Result<CachedFetchResult, IoError> store_cached_raw_fetch(const fs::path& cache_root, const FetchRequest& request,
                                                          const FetchResult& result) {
    const auto [bytes_path, metadata_path] = raw_fetch_cache_paths(cache_root, result.source, result.url);
    return store_entry(bytes_path, metadata_path, metadata_for(request, result, {}), result);
}

Result<void, IoError> atomic_write_bytes(const fs::path& target, std::span<const std::uint8_t> bytes) {
    if (auto written = replace_file_atomically(target, bytes); !written) return fail(cache_error(written.error()));
    return {};
}

void quarantine_cache_paths(std::span<const fs::path> paths, std::string_view reason_tag) {
    for (const fs::path& path : paths) {
        std::error_code ec;
        (void)fs::symlink_status(path, ec);
        if (ec) continue;
        const fs::path aside = path.parent_path() / fmt::format("{}.corrupt-{}-{}-{}", file_name_text(path), reason_tag,
                                                                ::getpid(), unix_nanos());
        (void)create_directories_private(aside.parent_path());
        if (::rename(path.c_str(), aside.c_str()) != 0) ::unlink(path.c_str());
    }
}

IoError cache_error(const FileError& error) { return IoError::Cache{error.message()}; }

namespace {

std::string hex_of(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_of(digest, length);
}

// Both readers refuse what open_file refuses before anything is read: a FIFO
// or a device would otherwise block the open or the reads for ever, and a
// symlink could point anywhere.
Result<FileDigest, std::error_code> sha256_of_file(const fs::path& path) {
    OpenedFile file;
    VORLANT_TRY(detail::open_unmapped(path, file));
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return fail(std::make_error_code(std::errc::not_enough_memory));
    }
    FileDigest out;
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(n));
        out.bytes_len += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    out.sha256 = hex_of(digest, length);
    return out;
}

Result<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path) {
    OpenedFile file;
    VORLANT_TRY(detail::open_unmapped(path, file));
    // The size only guides the reservations (the first at most
    // kFirstReserve, then doubling up to the size); the buffer holds what the
    // reads deliver, and bytes past the size (a file that grew) are taken too.
    const auto expected = static_cast<std::uint64_t>(file.identity->size);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min(expected, kFirstReserve)));
    for (;;) {
        const std::size_t done = out.size();
        ssize_t n = 0;
        if (done < expected) {
            if (out.capacity() == done)
                out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, std::max<std::uint64_t>(2 * done, 1 << 16))));
            const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(out.capacity(), expected)) - done;
            out.resize(done + room);
            n = ::read(file.fd, out.data() + done, room);
            out.resize(done + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        } else {
            std::uint8_t more[16 * 1024];
            n = ::read(file.fd, more, sizeof more);
            if (n > 0) out.insert(out.end(), more, more + n);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (n == 0) break;
    }
    return out;
}

}  // namespace vorlant_io::cache
