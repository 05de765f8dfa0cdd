#pragma once
// The records of URL resolution and fetching.

#include <cstdint>
#include <optional>
#include <string>

#include "vorlant_core/ids.hpp"

namespace vorlant_core {

// Model, run, forecast hour and product token: the unit of URL resolution and
// fetching.
struct ModelRunRequest {
    ModelId model;
    CycleSpec cycle;
    std::uint16_t forecast_hour = 0;
    std::string product;

    friend bool operator==(const ModelRunRequest&, const ModelRunRequest&) = default;
};

// One source's candidate location of a model file.
struct ResolvedUrl {
    SourceId source;
    std::string grib_url;
    std::optional<std::string> idx_url;

    friend bool operator==(const ResolvedUrl&, const ResolvedUrl&) = default;
};

}  // namespace vorlant_core

namespace vorlant_base::json {

// {"model": "Hrrr", "cycle": {...}, "forecast_hour": 6, "product": "prs"}, or
// the four values as an array.
template <>
struct Codec<vorlant_core::ModelRunRequest> {
    static Result<vorlant_core::ModelRunRequest, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_core::ModelRunRequest& r);
};

// {"source": "Aws", "grib_url": "...", "idx_url": "..." or null}.
template <>
struct Codec<vorlant_core::ResolvedUrl> {
    static Result<vorlant_core::ResolvedUrl, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_core::ResolvedUrl& u);
};

}  // namespace vorlant_base::json
