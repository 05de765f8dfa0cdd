#pragma once
// A least-recently-used map of fixed capacity: a lookup makes an entry the
// most recent, an insert into a full map evicts the least recent first.
// Not synchronised: its owners guard it with their own mutex.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace heddle::lru {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { index_.reserve(capacity_); }

    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t len() const noexcept { return index_.size(); }
    [[nodiscard]] bool contains(const K& key) const { return index_.contains(key); }

    // The value of `key`, now the most recent; null when absent.
    V* get(const K& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return &it->second->second;
    }
    // The value without touching recency.
    [[nodiscard]] const V* peek(const K& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }

    // Stores `value` under `key` as the most recent entry. Returns the entry
    // evicted to make room, or the previous value of `key`.
    std::optional<std::pair<K, V>> put(K key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            std::pair<K, V> old{key, std::move(it->second->second)};
            it->second->second = std::move(value);
            order_.splice(order_.begin(), order_, it->second);
            return old;
        }
        std::optional<std::pair<K, V>> evicted;
        if (index_.size() >= capacity_) evicted = pop_lru();
        order_.emplace_front(key, std::move(value));
        index_.emplace(std::move(key), order_.begin());
        return evicted;
    }

    // Removes and returns the least recent entry.
    std::optional<std::pair<K, V>> pop_lru() {
        if (order_.empty()) return std::nullopt;
        auto last = std::prev(order_.end());
        std::pair<K, V> out{std::move(last->first), std::move(last->second)};
        index_.erase(out.first);
        order_.erase(last);
        return out;
    }

    [[nodiscard]] bool empty() const noexcept { return order_.empty(); }

private:
    using List = std::list<std::pair<K, V>>;
    std::size_t capacity_;
    List order_;
    std::unordered_map<K, typename List::iterator, Hash> index_;
};

}  // namespace heddle::lru
