#pragma once
// JSON form of the windowed batch report, as the render-maps report writers
// write it: keys in field order; products and blockers by their JSON names;
// a hour's `input_fetch` and the timing's `geometry_input_fetch` left out
// when absent; `geometry_fetch` and a product's `window_hours` null when
// absent; the five fetch fields of a fetched hour written inline.

#include "vorlant_base/json.hpp"
#include "vorlant_products/windowed/batch.hpp"

namespace vorlant_base::json {

template <>
struct Codec<vorlant_products::windowed::HrrrWindowedProduct> {
    static void encode(Writer& w, vorlant_products::windowed::HrrrWindowedProduct p);
};
template <>
struct Codec<vorlant_products::windowed::HrrrWindowedBlocker> {
    static void encode(Writer& w, const vorlant_products::windowed::HrrrWindowedBlocker& b);
};
template <>
struct Codec<vorlant_products::hrrr::HrrrFetchRuntimeInfo> {
    static void encode(Writer& w, const vorlant_products::hrrr::HrrrFetchRuntimeInfo& f);
};
template <>
struct Codec<vorlant_products::windowed::HrrrWindowedHourFetchInfo> {
    static void encode(Writer& w, const vorlant_products::windowed::HrrrWindowedHourFetchInfo& h);
};
template <>
struct Codec<vorlant_products::windowed::HrrrWindowedSharedTiming> {
    static void encode(Writer& w, const vorlant_products::windowed::HrrrWindowedSharedTiming& t);
};
template <>
struct Codec<vorlant_products::windowed::HrrrWindowedRenderedProduct> {
    static void encode(Writer& w, const vorlant_products::windowed::HrrrWindowedRenderedProduct& p);
};
template <>
struct Codec<vorlant_products::windowed::HrrrWindowedBatchReport> {
    static void encode(Writer& w, const vorlant_products::windowed::HrrrWindowedBatchReport& r);
};

}  // namespace vorlant_base::json
