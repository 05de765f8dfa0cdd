/*
 * Turns an ensemble selector and its statistic into text for caches, file names and labels, and
 * into JSON and back. Two name tables drive this: the statistic's stored value indexes the first,
 * and the JSON codecs share both, so reading and writing use the same spellings. The selector's
 * `kind` decides which payload is looked at, and its text methods hand a statistic on to the
 * statistic's own methods.
 */
#include "vorlant_io/earth2_archive/ensemble.hpp"

#include <array>

#include <fmt/format.h>

namespace vorlant_io::earth2_archive {

namespace {

// The position of a name is the numeric value of its statistic. Decoding casts the index back to
// the enum, so reordering this table alone would change what stored values mean.
constexpr std::array<std::string_view, Earth2EnsembleStat::kCount> kStatNames = {"mean", "std", "min", "max",
                                                                                  "p10",  "p50", "p90"};

}  // namespace

std::string Earth2EnsembleStat::aggregate_suffix() const { return std::string(kStatNames[v_]); }

std::string Earth2EnsembleStat::label() const { return fmt::format("ensemble {}", kStatNames[v_]); }

// Pads to three digits, so member 7 gives "member007", where `filename_slug` gives "m7".
std::string Earth2EnsembleSelector::cache_slug() const {
    switch (kind) {
        case Member: return fmt::format("member{:03}", member);
        case Statistic: return statistic.aggregate_suffix();
        case Deterministic: break;
    }
    return "deterministic";
}

std::string Earth2EnsembleSelector::filename_slug() const {
    switch (kind) {
        case Member: return fmt::format("m{}", member);
        case Statistic: return statistic.aggregate_suffix();
        case Deterministic: break;
    }
    return "deterministic";
}

std::string Earth2EnsembleSelector::label() const {
    switch (kind) {
        case Member: return fmt::format("member {}", member);
        case Statistic: return statistic.label();
        case Deterministic: break;
    }
    return "deterministic";
}

}  // namespace vorlant_io::earth2_archive

namespace vorlant_base::json {

using vorlant_io::earth2_archive::Earth2EnsembleSelector;
using vorlant_io::earth2_archive::Earth2EnsembleStat;

namespace {

// Decoding and encoding address these names by position, so the order is fixed.
constexpr std::string_view kSelectorNames[] = {"deterministic", "member", "statistic"};

}  // namespace

Result<Earth2EnsembleStat, Error> Codec<Earth2EnsembleStat>::decode(const Value& v) {
    const std::size_t index = VORLANT_TRY(read_unit_variant(v, "Earth2EnsembleStat", vorlant_io::earth2_archive::kStatNames));
    return Earth2EnsembleStat(static_cast<Earth2EnsembleStat::Value>(index));
}

void Codec<Earth2EnsembleStat>::encode(Writer& w, Earth2EnsembleStat s) { w.string(s.aggregate_suffix()); }

// Accepts "deterministic" or an object with exactly one key, such as {"deterministic": null},
// {"member": 7} or {"statistic": "p90"}.
Result<Earth2EnsembleSelector, Error> Codec<Earth2EnsembleSelector>::decode(const Value& v) {
    if (v.kind() == Kind::String) {
        const std::size_t index = VORLANT_TRY(read_unit_variant(v, "Earth2EnsembleSelector", kSelectorNames));
        // Member and statistic carry a payload; their bare names are incomplete.
        if (index != 0) return std::unexpected(invalid_type(v, "newtype variant"));
        return Earth2EnsembleSelector::deterministic();
    }
    if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, "enum Earth2EnsembleSelector"));
    if (v.members().size() != 1) {
        return std::unexpected(
            invalid_length(v.members().size(), "enum Earth2EnsembleSelector as a map with one key", v.end()));
    }
    const Member& m = v.members().front();
    if (m.key == kSelectorNames[0]) {
        if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit variant"));
        return Earth2EnsembleSelector::deterministic();
    }
    if (m.key == kSelectorNames[1]) {
        return Earth2EnsembleSelector::make_member(VORLANT_TRY(read<std::uint16_t>(m.value)));
    }
    if (m.key == kSelectorNames[2]) {
        return Earth2EnsembleSelector::make_statistic(VORLANT_TRY(read<Earth2EnsembleStat>(m.value)));
    }
    // Reports the unknown name with the list of known ones.
    Value name = Value::string(m.key);
    // The lookup is bound to fail, since the key equals none of the three names tested above. A
    // name added to the table needs its own branch before this line, or `error()` would be called
    // on a success.
    return std::unexpected(read_unit_variant(name, "Earth2EnsembleSelector", kSelectorNames).error());
}

// Writes forms that the decoder accepts: a bare string for deterministic, an object with one key
// for the others.
void Codec<Earth2EnsembleSelector>::encode(Writer& w, const Earth2EnsembleSelector& s) {
    switch (s.kind) {
        case Earth2EnsembleSelector::Deterministic: w.string(kSelectorNames[0]); return;
        case Earth2EnsembleSelector::Member:
            w.begin_object().key(kSelectorNames[1]).u64(s.member).end_object();
            return;
        case Earth2EnsembleSelector::Statistic:
            w.begin_object().key(kSelectorNames[2]).write(s.statistic).end_object();
            return;
    }
}

}  // namespace vorlant_base::json
