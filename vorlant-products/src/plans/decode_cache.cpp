#include "vorlant_products/plans/decode_cache.hpp"

#include <tbb/task_group.h>

#include "vorlant_base/compact.hpp"
#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_products::cache {

namespace fs = std::filesystem;
using vorlant_base::fail;
using vorlant_base::files::FileError;
using vorlant_io::cache::RecordFault;

namespace {

// The versions of the older forms this system wrote (a header and a record,
// then a record behind a digest): never served, since nothing ties them to
// the bytes they were decoded from.
bool is_older_form(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return false;
    const std::uint32_t version = *vorlant_base::compact::Reader(bytes).fixed<std::uint32_t>();
    return version == 1 || version == 2;
}

std::string_view fault_tag(RecordFault fault, std::span<const std::uint8_t> bytes) {
    switch (fault) {
        case RecordFault::Unreadable: return "read_error";
        case RecordFault::Undecodable: return is_older_form(bytes) ? "schema_mismatch" : "decode_error";
        case RecordFault::OtherVersion: return "schema_mismatch";
        case RecordFault::Attestation: return "payload_attestation_mismatch";
        case RecordFault::ForeignSource: return "source_mismatch";
    }
    return "decode_error";
}

}  // namespace

DecodeCacheFile decode_cache_file(const fs::path& cache_root, fs::path path,
                                  const vorlant_io::cache::CachedFetchResult& fetched, bool use_cache) {
    if (!use_cache) return DecodeCacheFile{std::move(path), {}};
    RecordSource source =
        vorlant_io::cache::record_source(cache_root, path, vorlant_io::cache::fetched_bytes_sha256(fetched));
    return DecodeCacheFile{std::move(path), std::move(source)};
}

namespace detail {

Result<bool, ProductsError> load_envelope(const fs::path& path, const RecordSource& source,
                                          const std::function<bool(std::span<const std::uint8_t>)>& read) {
    auto look = vorlant_io::cache::open_record(path, kDecodeCacheSchemaVersion, source);
    if (!look) return fail(ProductsError(FileError{FileError::Action::Read, path, look.error()}));
    if (!look->present) return false;
    const auto miss = [&](std::string_view tag) {
        quarantine_cache_file(path, tag);
        return false;
    };
    if (look->fault) {
        const auto bytes = look->file ? look->file->bytes() : std::span<const std::uint8_t>();
        return miss(fault_tag(*look->fault, bytes));
    }
    const vorlant_io::cache::RecordFile& file = *look->file;
    // The digest is checked while the record is read: the reader checks every
    // count against the bytes it has, so reading unverified bytes is safe,
    // and a record whose digest then fails is dropped.
    bool attested = false;
    tbb::task_group hashing;
    hashing.run([&] { attested = file.payload_attested(); });
    const bool readable = read(file.payload());
    hashing.wait();
    if (!attested) return miss("payload_attestation_mismatch");
    if (!readable) return miss("payload_decode_error");
    return true;
}

Result<void, ProductsError> store_envelope(const fs::path& path, const RecordSource& source,
                                           std::vector<std::uint8_t> buffer) {
    VORLANT_TRY(vorlant_io::cache::write_record(path, kDecodeCacheSchemaVersion, source, std::move(buffer)));
    return {};
}

}  // namespace detail

void quarantine_cache_file(const fs::path& path, std::string_view reason_tag) {
    const fs::path paths[] = {path};
    vorlant_io::cache::quarantine_cache_paths(paths, reason_tag);
}

}  // namespace vorlant_products::cache
