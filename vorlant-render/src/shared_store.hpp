#pragma once
// A few entries computed once and shared read-only between threads, the
// least recently used given up first. `bytes_of(key)` (found beside the key
// type) is what an entry holds, counted against the store's budget.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "isolated_build.hpp"

namespace vorlant_render::detail {

// One entry of a shared store: `building` is held while it is computed, so
// that threads asking for the same key at once wait for the one computing;
// `value` is set once, under it, and read-only afterwards. A build that
// throws leaves `value` empty, and the next taker builds it.
template <class Key, class Value>
struct SharedSlot {
    explicit SharedSlot(Key k) : key(std::move(k)) {}
    const Key key;
    std::mutex building;
    std::shared_ptr<const Value> value;
};

template <class Key, class Value>
struct SharedStore {
    std::mutex m;  // guards `slots`
    std::vector<std::shared_ptr<SharedSlot<Key, Value>>> slots;
    std::atomic<std::uint64_t> builds{0};

    // The value of `key`, made by `build` (isolated, under the slot's lock)
    // when no entry has it; at most `count` entries within `budget` bytes.
    template <class Build>
    std::shared_ptr<const Value> get(const Key& key, std::size_t count, std::size_t budget, Build&& build) {
        std::shared_ptr<SharedSlot<Key, Value>> slot;
        {
            const std::lock_guard lock(m);
            auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s->key == key; });
            if (it != slots.end()) {
                std::rotate(it, it + 1, slots.end());
            } else {
                std::size_t kept = 0;
                for (const auto& s : slots) kept += bytes_of(s->key);
                while (!slots.empty() && (slots.size() >= count || kept + bytes_of(key) > budget)) {
                    kept -= bytes_of(slots.front()->key);
                    slots.erase(slots.begin());
                }
                slots.push_back(std::make_shared<SharedSlot<Key, Value>>(key));
            }
            slot = slots.back();
        }
        const std::lock_guard building(slot->building);
        if (!slot->value) {
            slot->value = build_isolated(build);
            builds.fetch_add(1, std::memory_order_relaxed);
        }
        return slot->value;
    }
};

}  // namespace vorlant_render::detail
