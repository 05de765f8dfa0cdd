#pragma once
// The descriptive metadata of a map product: where its data comes from, its
// title, units and bundle word, and the identity under which the product
// families list it. Plot recipes make it; render requests carry it along.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_core/field.hpp"

namespace vorlant_core {

// Why a product is more than one field of one file. The codes are stored.
enum class ProvenanceNote : std::uint8_t {
    CompositePanel = 1,      // several fields drawn as one product
    AccumulationWindow = 2,  // accumulated over a window of hours
    EnsembleStatistic = 3,   // an ensemble statistic of a particular model
};

// How the product's values are obtained from the model's fields.
enum class ProductDerivation : std::uint8_t {
    Native = 0,          // a field as decoded
    SurfaceDerived = 1,  // computed from surface fields
    Accumulated = 2,     // accumulated over a window
};

// Which time the product's values refer to.
enum class ProductTimeBasis : std::uint16_t {
    Subhourly = 0,      // a step inside the forecast hour
    OneHourWindow = 1,  // the hour ending at the forecast hour
    ForecastHour = 2,   // the forecast hour itself
};

// How a product relates to model data.
struct ProductProvenance {
    std::optional<FieldSelector> selector;  // the field the product fills the map with, when it has one
    std::vector<ProvenanceNote> notes;
    ProductTimeBasis time_basis = ProductTimeBasis::ForecastHour;
    bool model_specific = false;  // the product exists only in particular models' files
    ProductDerivation derivation = ProductDerivation::Native;
    // Three codes that the renderer and the product families interpret;
    // every plot recipe writes 1, 1 and 0.
    std::uint16_t code_1 = 1;
    std::uint8_t code_2 = 1;
    std::uint8_t code_3 = 0;

    friend bool operator==(const ProductProvenance&, const ProductProvenance&) = default;
};

// The family of map products a product belongs to. The codes are stored.
enum class ProductLane : std::uint8_t { Direct = 0, Derived = 1, Windowed = 2 };

// The name under which a product family lists a product, with the other
// names that reach it.
struct CanonicalProductIdentity {
    std::string slug;
    ProductLane lane = ProductLane::Direct;
    std::vector<std::string> aliases;

    friend bool operator==(const CanonicalProductIdentity&, const CanonicalProductIdentity&) = default;
};

struct ProductKeyMetadata {
    std::optional<ProductProvenance> provenance;
    std::string title;
    std::optional<std::string> description;
    std::optional<std::string> units;
    std::optional<std::string> category;  // the bundle word: "surface", "pressure", "native", "derived", …
    std::optional<CanonicalProductIdentity> canonical_identity;

    friend bool operator==(const ProductKeyMetadata&, const ProductKeyMetadata&) = default;
};

}  // namespace vorlant_core
