// fetch_meta.json: the current document and the two older forms still read.

#include "vorlant_io/cache/fetch_cache.hpp"

namespace vorlant_base::json {

using vorlant_core::ModelRunRequest;
using vorlant_core::SourceId;
using vorlant_io::cache::CachedFetchMetadata;
using vorlant_io::cache::LegacyCachedFetchMetadata;
using vorlant_io::earth2_archive::Earth2EnsembleSelector;

namespace {

// The position of each name is the index that decode switches on, so a field added or moved here
// needs its case moved too. The earth2_ensemble entry carries false because encode leaves that key
// out when no selector is set.
constexpr FieldSpec kCurrentFields[] = {{"request"},         {"source_override", false}, {"variable_patterns"},
                                        {"earth2_ensemble", false}, {"resolved_source"}, {"resolved_url"},
                                        {"resolved_family"}, {"bytes_len"},     {"bytes_sha256"}};
// The indices differ from the current table: resolved_source is 3 here and 4 there, bytes_len 5
// here and 7 there. The cases of the two decoders are therefore not interchangeable.
constexpr FieldSpec kLegacyFields[] = {{"request"},         {"source_override", false}, {"variable_patterns"},
                                       {"resolved_source"}, {"resolved_url"},           {"bytes_len"}};

}  // namespace

// Fills m field by field through the callback. A field that does not read leaves the lambda with
// its error, which VORLANT_TRY then passes on to the caller, so a half-filled m is not returned.
Result<CachedFetchMetadata, Error> Codec<CachedFetchMetadata>::decode(const Value& v) {
    CachedFetchMetadata m;
    VORLANT_TRY(read_record(v, "CachedFetchMetadata", kCurrentFields,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0: m.request = VORLANT_TRY(read<ModelRunRequest>(f)); break;
                                    case 1: m.source_override = VORLANT_TRY(read<std::optional<SourceId>>(f)); break;
                                    case 2: m.variable_patterns = VORLANT_TRY(read<std::vector<std::string>>(f)); break;
                                    case 3:
                                        m.earth2_ensemble = VORLANT_TRY(read<std::optional<Earth2EnsembleSelector>>(f));
                                        break;
                                    case 4: m.resolved_source = VORLANT_TRY(read<SourceId>(f)); break;
                                    case 5: m.resolved_url = VORLANT_TRY(read<std::string>(f)); break;
                                    case 6: m.resolved_family = VORLANT_TRY(read<std::string>(f)); break;
                                    case 7: m.bytes_len = VORLANT_TRY(read<std::uint64_t>(f)); break;
                                    case 8: m.bytes_sha256 = VORLANT_TRY(read<std::string>(f)); break;
                                }
                                return {};
                            }));
    return m;
}

// The keys must stay spelled as in kCurrentFields, since decode finds the fields by those names.
void Codec<CachedFetchMetadata>::encode(Writer& w, const CachedFetchMetadata& m) {
    w.begin_object();
    w.key("request").write(m.request);
    w.key("source_override").write(m.source_override);
    w.key("variable_patterns").write(m.variable_patterns);
    // Without a selector the key is left out altogether, unlike source_override, whose key is
    // written even when it holds no value.
    if (m.earth2_ensemble) w.key("earth2_ensemble").write(*m.earth2_ensemble);
    w.key("resolved_source").write(m.resolved_source);
    w.key("resolved_url").string(m.resolved_url);
    w.key("resolved_family").string(m.resolved_family);
    w.key("bytes_len").u64(m.bytes_len);
    w.key("bytes_sha256").string(m.bytes_sha256);
    w.end_object();
}

// Reads the field set shared by both older forms. It yields no family and no digest, so
// load_cached_fetch_metadata has to supply them before the result can be used as current metadata.
Result<LegacyCachedFetchMetadata, Error> Codec<LegacyCachedFetchMetadata>::decode(const Value& v) {
    LegacyCachedFetchMetadata m;
    VORLANT_TRY(read_record(v, "LegacyCachedFetchMetadata", kLegacyFields,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0: m.request = VORLANT_TRY(read<ModelRunRequest>(f)); break;
                                    case 1: m.source_override = VORLANT_TRY(read<std::optional<SourceId>>(f)); break;
                                    case 2: m.variable_patterns = VORLANT_TRY(read<std::vector<std::string>>(f)); break;
                                    case 3: m.resolved_source = VORLANT_TRY(read<SourceId>(f)); break;
                                    case 4: m.resolved_url = VORLANT_TRY(read<std::string>(f)); break;
                                    case 5: m.bytes_len = VORLANT_TRY(read<std::uint64_t>(f)); break;
                                }
                                return {};
                            }));
    return m;
}

}  // namespace vorlant_base::json

namespace vorlant_io::cache {

namespace json = vorlant_base::json;

// The version goes into the envelope beside the payload. The loader accepts a document as current
// only when this number equals kFetchMetadataSchemaVersion, so a raised constant makes documents
// written earlier fail that test.
std::string fetch_metadata_text(const CachedFetchMetadata& metadata) {
    return json::to_pretty_text(VersionedJsonPayload<CachedFetchMetadata>{kFetchMetadataSchemaVersion, metadata});
}

namespace {

// A value that does not read as a 32-bit unsigned number, such as a string, counts as another
// version and not as an error.
bool is_current_version(const json::Value& v) {
    const auto version = json::read<std::uint32_t>(v);
    return version && *version == kFetchMetadataSchemaVersion;
}

// A document written in the current form, whole or damaged: it declares the
// current schema version, or carries a digest, which no older form has.
bool claims_current_form(const json::Value& tree) {
    // An envelope may also be an array with the version as its first item. The empty test comes
    // first because front() on an empty array has nothing to return.
    if (tree.kind() == json::Kind::Array) return !tree.items().empty() && is_current_version(tree.items().front());
    if (tree.kind() != json::Kind::Object) return false;
    // The version alone is enough, even when the payload is missing or broken.
    if (const auto* version = tree.find("schema_version"); version && is_current_version(*version)) return true;
    // Catches a document with no usable version whose fields lie at the top level.
    if (tree.find("bytes_sha256") != nullptr) return true;
    // Catches an envelope whose version is damaged or different but whose payload still carries a
    // digest.
    const auto* payload = tree.find("payload");
    return payload != nullptr && payload->kind() == json::Kind::Object && payload->find("bytes_sha256") != nullptr;
}

}  // namespace

// Tries the forms from newest to oldest and returns nothing when none fits. The recorded bytes_len
// is passed on as read and is not compared with the size of `bytes` here, so that comparison is
// left to the caller.
std::optional<CachedFetchMetadata> load_cached_fetch_metadata(std::string_view text,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::string_view family) {
    const auto tree = json::parse(text);
    if (!tree) return std::nullopt;
    // Both tests are needed, as a payload can read well under another version number. An object
    // envelope with a different version and a full current payload fails here, then
    // claims_current_form finds its digest and the load returns nothing.
    if (auto current = json::read<VersionedJsonPayload<CachedFetchMetadata>>(*tree);
        current && current->schema_version == kFetchMetadataSchemaVersion) {
        return std::move(current->payload);
    }
    // A current document that does not read is damaged. Read as an older
    // form it would be completed with the digest of whatever bytes lie
    // beside it, and damaged bytes would be served.
    if (claims_current_form(*tree)) return std::nullopt;
    // Older documents carry neither a family nor a digest: the digest is that
    // of the bytes at hand, so only the length check can reject them.
    const auto complete = [&](LegacyCachedFetchMetadata legacy) {
        // The values follow the member order of CachedFetchMetadata. The length stays the recorded
        // one: a document saying 1000 beside 900 bytes keeps 1000, so the difference can still be
        // seen, while the digest is taken from those 900 bytes and would match them.
        return CachedFetchMetadata{std::move(legacy.request),
                                   legacy.source_override,
                                   std::move(legacy.variable_patterns),
                                   std::nullopt,
                                   legacy.resolved_source,
                                   std::move(legacy.resolved_url),
                                   std::string(family),
                                   legacy.bytes_len,
                                   sha256_hex(bytes)};
    };
    // The envelope's version is not looked at, because a document declaring the current one has
    // already been turned away above.
    if (auto enveloped = json::read<VersionedJsonPayload<LegacyCachedFetchMetadata>>(*tree)) {
        return complete(std::move(enveloped->payload));
    }
    // The oldest layout has no envelope, so the tree itself is read as the record.
    if (auto flat = json::read<LegacyCachedFetchMetadata>(*tree)) return complete(*std::move(flat));
    return std::nullopt;
}

}  // namespace vorlant_io::cache
