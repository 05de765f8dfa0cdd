/*
 * Converts run requests and resolved URLs to and from JSON. Each decode passes read_record a table
 * of field names and a callback that stores one field, chosen by its index. Each encode writes the
 * same names in the same order through the Writer. A field therefore appears in three places that
 * have to agree: the table, the switch and the encoder.
 */
#include "vorlant_core/request.hpp"

namespace vorlant_base::json {

using vorlant_core::CycleSpec;
using vorlant_core::ModelId;
using vorlant_core::ModelRunRequest;
using vorlant_core::ResolvedUrl;
using vorlant_core::SourceId;

namespace {
// The position in this table is the case number in decode: "cycle" is entry 1 and is read by case
// 1. Reordering entries without the cases would store values in the wrong members.
constexpr FieldSpec kRunRequestFields[] = {{"model"}, {"cycle"}, {"forecast_hour"}, {"product"}};
constexpr FieldSpec kResolvedUrlFields[] = {{"source"}, {"grib_url"}, {"idx_url", false}};
}  // namespace

Result<ModelRunRequest, Error> Codec<ModelRunRequest>::decode(const Value& v) {
    ModelRunRequest r;
    VORLANT_TRY(read_record(v, "ModelRunRequest", kRunRequestFields,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0: r.model = VORLANT_TRY(read<ModelId>(f)); break;
                                    case 1: r.cycle = VORLANT_TRY(read<CycleSpec>(f)); break;
                                    case 2: r.forecast_hour = VORLANT_TRY(read<std::uint16_t>(f)); break;
                                    case 3: r.product = VORLANT_TRY(read<std::string>(f)); break;
                                }
                                return {};
                            }));
    return r;
}

void Codec<ModelRunRequest>::encode(Writer& w, const ModelRunRequest& r) {
    w.begin_object();
    w.key("model").write(r.model);
    w.key("cycle").write(r.cycle);
    w.key("forecast_hour").u64(r.forecast_hour);
    w.key("product").string(r.product);
    w.end_object();
}

Result<ResolvedUrl, Error> Codec<ResolvedUrl>::decode(const Value& v) {
    ResolvedUrl u;
    VORLANT_TRY(read_record(v, "ResolvedUrl", kResolvedUrlFields,
                            [&](std::size_t i, const Value& f) -> Result<void, Error> {
                                switch (i) {
                                    case 0: u.source = VORLANT_TRY(read<SourceId>(f)); break;
                                    case 1: u.grib_url = VORLANT_TRY(read<std::string>(f)); break;
                                    // Read as an optional, unlike the other two, to match the
                                    // entry marked false in the table.
                                    case 2: u.idx_url = VORLANT_TRY(read<std::optional<std::string>>(f)); break;
                                }
                                return {};
                            }));
    return u;
}

void Codec<ResolvedUrl>::encode(Writer& w, const ResolvedUrl& u) {
    w.begin_object();
    w.key("source").write(u.source);
    w.key("grib_url").string(u.grib_url);
    w.key("idx_url").write(u.idx_url);
    w.end_object();
}

}  // namespace vorlant_base::json
