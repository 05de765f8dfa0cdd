#pragma once
// The client of the public GOES archive buckets (S3-compatible stores over
// HTTPS), shared by the satellite batch and the native sequence: paged
// listings, object downloads into the satellite cache, and the checks that
// keep a listing or a request text from choosing the host we call or the
// place we write.
//
// Settings (environment variables, read by StoreSettings::from_environment;
// an unset value, or one that does not parse, keeps the default, except the
// endpoint):
//   VORLANT_GOES16_BUCKET .. VORLANT_GOES19_BUCKET   bucket of each satellite
//   VORLANT_GOES_BUCKET_PREFIX    the archive's bucket-name prefix ("noaa-goes")
//   VORLANT_GOES_ENDPOINT         endpoint template with "{bucket}" in the host
//                                 ("https://{bucket}.s3.amazonaws.com"); one
//                                 that is set and not of that form is refused
//                                 (a request meant for a mirror never goes
//                                 to the public archive)
//   VORLANT_GOES_TIMEOUT_SECONDS  time limit of one request (120)
//   VORLANT_GOES_MAX_OBJECT_BYTES ceiling of one object body (1 GiB)
//   VORLANT_GOES_MAX_LISTING_PAGES pages of one prefix's listing (200)
// Certificates are verified against the system roots or VORLANT_CA_BUNDLE.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane_core/download/agent.hpp"
#include "vorlant_base/env.hpp"
#include "vorlant_products/common/error.hpp"
#include "vorlant_products/satellite/records.hpp"

namespace vorlant_products::satellite {

using common::ProductsError;
using vorlant_base::Result;
using Agent = kelvane_core::download::client::Agent;

struct StoreSettings {
    std::array<std::string, 4> buckets{"noaa-goes16", "noaa-goes17", "noaa-goes18", "noaa-goes19"};
    std::string bucket_prefix = "noaa-goes";
    std::string endpoint_template = "https://{bucket}.s3.amazonaws.com";
    std::uint64_t timeout_seconds = 120;
    std::uint64_t max_object_bytes = 1ull << 30;
    std::uint32_t max_listing_pages = 200;

    // The settings, or the refusal of a VORLANT_GOES_ENDPOINT that is set
    // (not blank) and not an endpoint template, naming the form it needs.
    [[nodiscard]] static Result<StoreSettings, ProductsError> from_environment(
        const vorlant_base::Environment& env = vorlant_base::Environment::process());
    // The endpoint of a bucket, without a trailing slash.
    [[nodiscard]] std::string endpoint(std::string_view bucket) const;
};

// A request to the archive that failed, and whether the same request may
// be answered when asked again a little later: a time-out, a transfer cut
// part way and a 5xx answer may; a host whose name does not resolve or that
// refuses the connection, a 4xx answer and a listing that cannot be read
// will not, and asking again only makes the caller wait.
struct StoreFailure {
    ProductsError error;
    bool worth_retrying = false;

    [[nodiscard]] std::string message() const { return error.message(); }
    // For callers to whom the difference does not matter.
    operator ProductsError() const& { return error; }
    operator ProductsError() && { return std::move(error); }
};

// Listing bodies larger than this are refused while they arrive.
inline constexpr std::uint64_t kListingBodyLimit = 10'485'760;

// An error carrying a fixed text.
[[nodiscard]] ProductsError boxed_error(std::string message);

// An agent with the settings' time limit; TLS always verified. A host that
// cannot be resolved or refuses the connection is given up for the agent's
// life: every later request to it fails at once.
[[nodiscard]] Agent build_agent(const StoreSettings& settings);

// Letters, digits and "-._~" copied, every other byte "%XX".
[[nodiscard]] std::string url_query_encode(std::string_view text);

// The text between the first "<tag>" and the next "</tag>", with the five
// XML entities decoded (&amp; last... in the order amp, lt, gt, quot, apos).
[[nodiscard]] std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

// The objects of one listing page and its continuation token, if any.
struct ListingPage {
    std::vector<S3Object> objects;
    std::optional<std::string> next_token;
};
[[nodiscard]] ListingPage parse_listing_page(std::string_view body);

// Every object under `prefix`, following continuation tokens. A token seen
// before, or more pages than the settings allow, ends the listing with an error.
[[nodiscard]] Result<std::vector<S3Object>, StoreFailure> list_s3_objects(const Agent& agent,
                                                                           const StoreSettings& settings,
                                                                           std::string_view bucket,
                                                                           std::string_view prefix);

// "{product}/{YYYY}/{DDD}/{HH}/", M1 and M2 products listed under M.
[[nodiscard]] std::string goes_hour_prefix(std::string_view product, UtcTime time);

// The bucket a satellite text names: GOES-16..19 (any of goes16, g16,
// goes-16) give the configured buckets; a text starting with the bucket-name
// prefix (hyphen optional) is taken as a bucket name. The result must match
// [a-z0-9-]{3,63}; anything else is "unsupported GOES satellite: {}".
[[nodiscard]] Result<std::string, ProductsError> resolve_bucket(const StoreSettings& settings,
                                                                std::string_view satellite);
// The bucket-name normalisation alone: trimmed, lower-cased, hyphens removed,
// and the unhyphenated prefix given back its hyphen (first occurrence).
[[nodiscard]] std::optional<std::string> bucket_from_prefixed_text(const StoreSettings& settings,
                                                                   std::string_view satellite);

// cache_root / "satellite" / bucket / key. Keys come from the store, so a key
// that is empty, absolute, or has an empty, "." or ".." component, a
// backslash or a control character is refused, and the result must lie
// under the bucket directory.
[[nodiscard]] Result<std::filesystem::path, ProductsError> object_cache_path(const std::filesystem::path& cache_root,
                                                                             std::string_view bucket,
                                                                             std::string_view key);
// A GLM file's place: cache_root / "satellite" / bucket / "GLM-L2-LCFA" /
// "latest" / the key's file name (checked like a key).
[[nodiscard]] Result<std::filesystem::path, ProductsError> glm_cache_path(const std::filesystem::path& cache_root,
                                                                          std::string_view bucket,
                                                                          std::string_view key);
// The object's address: endpoint + "/" + each key segment percent-encoded.
[[nodiscard]] std::string object_url(const StoreSettings& settings, std::string_view bucket, std::string_view key);

// Reuses the file at `path` when `use_cache` is set, its length equals the
// listed size and its SHA-256 the digest kept beside it
// (object_digest_path); a file whose digest differs is set aside with its
// digest file ("{name}.corrupt-satellite_digest_mismatch-{pid}-{ns}"), one
// without a digest is fetched again. Otherwise GETs the object (body bounded
// by the larger of size + 16 MiB and 32 MiB, and by the settings' ceiling),
// checks the byte count when the listed size is not 0, and writes it, then
// its digest, atomically.
[[nodiscard]] Result<DownloadedObject, ProductsError> download_object_to_path(const Agent& agent,
                                                                              const StoreSettings& settings,
                                                                              std::string_view bucket,
                                                                              const std::filesystem::path& path,
                                                                              const S3Object& object, bool use_cache);

// Where the digest of the cached object at `object_path` is kept: beside it,
// "{file name}.sha256.json" (schema_version 1, key, bytes_len, bytes_sha256).
[[nodiscard]] std::filesystem::path object_digest_path(const std::filesystem::path& object_path);

// The report record of a download.
[[nodiscard]] GoesSourceFile source_file_record(const StoreSettings& settings, std::string_view bucket,
                                                const DownloadedObject& download);

// Lower-cased letters and digits, other runs as one "_", trimmed of "_";
// "default" when nothing is left.
[[nodiscard]] std::string sanitize_component(std::string_view text);

}  // namespace vorlant_products::satellite
