/*
 * Pins the numeric values of selected product enumerators, the defaults of a fresh provenance
 * record, and equality of product metadata down through its optional members and their lists.
 */
#include <gtest/gtest.h>

#include "vorlant_core/product.hpp"

using namespace vorlant_core;

// The codes are stored and read by the renderer and the product families, so
// a reordering of the enumerations must not go unnoticed.
TEST(ProductMetadata, StoredCodesAndRecipeDefaults) {
    EXPECT_EQ(static_cast<int>(ProvenanceNote::CompositePanel), 1);
    EXPECT_EQ(static_cast<int>(ProvenanceNote::AccumulationWindow), 2);
    EXPECT_EQ(static_cast<int>(ProvenanceNote::EnsembleStatistic), 3);
    EXPECT_EQ(static_cast<int>(ProductDerivation::Accumulated), 2);
    EXPECT_EQ(static_cast<int>(ProductTimeBasis::ForecastHour), 2);
    EXPECT_EQ(static_cast<int>(ProductLane::Windowed), 2);

    const ProductProvenance p;
    // The defaults are not all zero: the first two codes start at 1, the third at 0.
    EXPECT_EQ(p.code_1, 1);
    EXPECT_EQ(p.code_2, 1);
    EXPECT_EQ(p.code_3, 0);
    EXPECT_EQ(p.time_basis, ProductTimeBasis::ForecastHour);
    EXPECT_EQ(p.derivation, ProductDerivation::Native);
    EXPECT_TRUE(p.notes.empty());
}

TEST(ProductMetadata, EqualityLooksIntoNestedRecords) {
    ProductKeyMetadata a;
    a.title = "500mb Height / Winds";
    // Both optionals are filled before the copy, because the changes below reach through them with
    // `->`.
    a.provenance = ProductProvenance{};
    a.canonical_identity = CanonicalProductIdentity{"500mb_height_winds", ProductLane::Direct, {"x"}};
    ProductKeyMetadata b = a;
    EXPECT_EQ(a, b);
    b.canonical_identity->aliases.push_back("y");
    EXPECT_NE(a, b);
    // Starting again from `a` leaves the next change as the only difference, so each inequality
    // tests one nested member.
    b = a;
    b.provenance->selector =
        FieldSelector{CanonicalField::GeopotentialHeight, VerticalSelector::isobaric_hpa(500), {}};
    EXPECT_NE(a, b);
    b = a;
    b.provenance->notes.push_back(ProvenanceNote::EnsembleStatistic);
    EXPECT_NE(a, b);
}
