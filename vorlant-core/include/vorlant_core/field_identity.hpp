#pragma once
// What a decoded field is, as the message it was read from states it: the
// parameter, the level, the time range, the statistic over that range, and
// the product (a deterministic forecast, an ensemble's control or member n,
// an ensemble statistic, a percentile or a probability of an event). The
// grid's projection and the frame of its winds travel beside it
// (NativeGridProjection). Titles and labels are made from this, never from a
// file's name or the recipe that asked, so that a lane names what it drew.

#include <cstdint>
#include <optional>

namespace vorlant_core {

struct FieldIdentity {
    enum class Product : std::uint8_t {
        Deterministic,
        Control,           // an ensemble's unperturbed forecast
        Member,            // perturbed member `member`
        Mean,              // derived forecast 0 or 1 (code table 4.7)
        StandardDeviation, // 2 or 3
        Spread,            // 4
        Minimum,           // 8
        Maximum,           // 9
        OtherDerived,      // any other code of table 4.7
        Percentile,        // `percentile`
        Probability,       // of the event `probability_type`, `lower_limit`, `upper_limit`
    };

    // Code table 4.2.
    std::uint8_t discipline = 0;
    std::uint8_t category = 0;
    std::uint8_t number = 0;
    // Code table 4.5: the first surface and its value in the type's unit.
    std::uint8_t level_type = 0;
    double level_value = 0.0;
    // The time range, in seconds after the run's start: start == end for a
    // value at an instant; the range of the statistic otherwise.
    std::int64_t start_seconds = 0;
    std::int64_t end_seconds = 0;
    std::optional<std::uint8_t> statistic;  // code table 4.10, for a statistic over the range

    Product product = Product::Deterministic;
    std::uint16_t member = 0;                     // for Member
    std::uint8_t derived_code = 0;                // for OtherDerived
    std::uint8_t percentile = 0;                  // for Percentile
    std::optional<std::uint8_t> probability_type; // code table 4.9, for Probability
    std::optional<double> lower_limit;            // the limits as the message scales them
    std::optional<double> upper_limit;

    [[nodiscard]] bool is_statistic() const noexcept { return statistic.has_value(); }

    friend bool operator==(const FieldIdentity&, const FieldIdentity&) = default;
};

}  // namespace vorlant_core
