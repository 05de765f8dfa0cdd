#pragma once
// Which view of a local AIFS archive forecast a request wants: the
// deterministic run, one ensemble member, or an ensemble statistic. The view
// takes part in the fetch cache's directory and metadata, in the choice of
// archive file and variables, and in product file names and map titles.

#include <cstdint>
#include <string>
#include <string_view>

#include "vorlant_base/json.hpp"

namespace vorlant_io::earth2_archive {

class Earth2EnsembleStat {
public:
    enum Value : std::uint8_t { Mean, Std, Min, Max, P10, P50, P90 };
    static constexpr std::size_t kCount = 7;

    constexpr Earth2EnsembleStat() = default;
    constexpr Earth2EnsembleStat(Value v) : v_(v) {}
    constexpr operator Value() const { return v_; }

    // The JSON name, which is also the suffix of the statistic's archive
    // variable ("t2m_p90"): "mean", "std", … "p90".
    [[nodiscard]] std::string aggregate_suffix() const;
    // "ensemble mean", … "ensemble p90".
    [[nodiscard]] std::string label() const;

private:
    Value v_ = Mean;
};

// A small value compared field by field. An absent selector (no optional
// value) is a different thing from Deterministic: the fetch cache keeps them
// apart.
struct Earth2EnsembleSelector {
    enum Kind : std::uint8_t { Deterministic, Member, Statistic };

    Kind kind = Deterministic;
    std::uint16_t member = 0;      // for Member
    Earth2EnsembleStat statistic;  // for Statistic

    static constexpr Earth2EnsembleSelector deterministic() { return {}; }
    static constexpr Earth2EnsembleSelector make_member(std::uint16_t n) { return {Member, n, {}}; }
    static constexpr Earth2EnsembleSelector make_statistic(Earth2EnsembleStat s) { return {Statistic, 0, s}; }

    // Directory component of the fetch cache: "deterministic", "member007",
    // "member1000", "p90".
    [[nodiscard]] std::string cache_slug() const;
    // Output file names: "deterministic", "m7", "p90".
    [[nodiscard]] std::string filename_slug() const;
    // Map titles: "deterministic", "member 7", "ensemble p90".
    [[nodiscard]] std::string label() const;

    friend bool operator==(const Earth2EnsembleSelector& a, const Earth2EnsembleSelector& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Member) return a.member == b.member;
        if (a.kind == Statistic) return a.statistic == b.statistic;
        return true;
    }
};

}  // namespace vorlant_io::earth2_archive

namespace vorlant_base::json {

// "mean" … "p90"; also {"mean": null}.
template <>
struct Codec<vorlant_io::earth2_archive::Earth2EnsembleStat> {
    static Result<vorlant_io::earth2_archive::Earth2EnsembleStat, Error> decode(const Value& v);
    static void encode(Writer& w, vorlant_io::earth2_archive::Earth2EnsembleStat s);
};

// "deterministic" (or {"deterministic": null}), {"member": 3},
// {"statistic": "p50"} (or {"statistic": {"p50": null}}).
template <>
struct Codec<vorlant_io::earth2_archive::Earth2EnsembleSelector> {
    static Result<vorlant_io::earth2_archive::Earth2EnsembleSelector, Error> decode(const Value& v);
    static void encode(Writer& w, const vorlant_io::earth2_archive::Earth2EnsembleSelector& s);
};

}  // namespace vorlant_base::json
