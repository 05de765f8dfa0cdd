/*
 * Keeps warmed grid stores in one process-wide map under a byte limit, so that one request can
 * build a store and later ones can sample it. entries_ finds a store by id, order_ lists the ids
 * from the most to the least recently warmed, and total_ is the sum of the entries' bytes; all
 * three change together under the lock. Once poisoned_ is set, inserting, looking up and listing
 * ids fail.
 */
#include "vorlant_python/point_store_map.hpp"

#include <vector>

#include <fmt/format.h>

#include "vorlant_base/text.hpp"
#include "vorlant_products/series/grid_store.hpp"

namespace vorlant_python {

namespace {

using vorlant_base::fail;
using vorlant_base::Result;

PyErrorValue poisoned_error() { return PyErrorValue::runtime_error("point store lock poisoned"); }

}  // namespace

std::uint64_t point_store_max_bytes(const vorlant_base::Environment& env) {
    const auto text = env.get(kPointStoreMaxBytesVariable);
    if (!text) return kDefaultPointStoreMaxBytes;
    const std::string_view digits = vorlant_base::trim_white_space(*text);
    // Twenty digits are enough for UINT64_MAX and cannot overflow the 128-bit sum;
    // 99999999999999999999 passes here but falls back to the default below, as does 0.
    if (!vorlant_base::all_ascii_digits(digits) || digits.size() > 20) return kDefaultPointStoreMaxBytes;
    unsigned __int128 value = 0;
    for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value == 0 || value > UINT64_MAX) return kDefaultPointStoreMaxBytes;
    return static_cast<std::uint64_t>(value);
}

Result<void, PyErrorValue> PointStoreMap::insert_or_replace(StoreRef store, std::uint64_t max_bytes) {
    // Stores that leave the map are released after the lock, so that freeing
    // a large store never holds up a lookup.
    std::vector<StoreRef> released;
    // Id and size are read before the store is moved into its entry.
    const std::string id = store->store_id;
    const std::uint64_t bytes = store->memory_bytes_estimate;
    const bool ok = locked([&] {
        if (poisoned_) return false;
        if (auto it = entries_.find(id); it != entries_.end()) {
            released.push_back(std::move(it->second.first.store));
            total_ -= it->second.first.bytes;
            // The entry holds its own place in order_, so no search is needed.
            order_.erase(it->second.second);
            entries_.erase(it);
        }
        order_.push_front(id);
        entries_.emplace(id, std::pair{Entry{std::move(store), bytes}, order_.begin()});
        total_ += bytes;
        // The least recently warmed go first; the new store always stays.
        while (total_ > max_bytes && order_.size() > 1) {
            // With a limit of 100, stores of 60 and then 50 make 110, so the first goes and 50
            // remains; a following store of 150 pushes that one out and stays alone over the
            // limit.
            const auto victim = entries_.find(order_.back());
            released.push_back(std::move(victim->second.first.store));
            total_ -= victim->second.first.bytes;
            entries_.erase(victim);
            order_.pop_back();
        }
        return true;
    });
    if (!ok) return fail(poisoned_error());
    return {};
}

// Without an id the most recently warmed store answers; an unknown id is an error. Lookups leave
// order_ alone, so being used does not delay a store's eviction.
Result<StoreRef, PyErrorValue> PointStoreMap::lookup(const std::optional<std::string>& id) const {
    return locked([&]() -> Result<StoreRef, PyErrorValue> {
        if (poisoned_) return fail(poisoned_error());
        if (!id) {
            if (order_.empty()) return fail(PyErrorValue::runtime_error("no point timeseries store is warmed"));
            return entries_.at(order_.front()).first.store;
        }
        const auto it = entries_.find(*id);
        if (it == entries_.end()) {
            return fail(PyErrorValue::runtime_error(fmt::format("point timeseries store '{}' is not warmed", *id)));
        }
        return it->second.first.store;
    });
}

Result<std::vector<std::string>, PyErrorValue> PointStoreMap::ids() const {
    return locked([&]() -> Result<std::vector<std::string>, PyErrorValue> {
        if (poisoned_) return fail(poisoned_error());
        return std::vector<std::string>(order_.begin(), order_.end());
    });
}

std::uint64_t PointStoreMap::total_bytes() const {
    return locked([&] { return total_; });
}

bool PointStoreMap::poisoned() const {
    return locked([&] { return poisoned_; });
}

PointStoreMap& point_timeseries_grid_stores() {
    static PointStoreMap stores;
    return stores;
}

}  // namespace vorlant_python
