#include "buffer_pool.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace heddle::detail {

namespace {

struct Pool {
    std::mutex mutex;
    std::multimap<std::size_t, std::vector<std::uint8_t>> by_capacity;
    std::size_t bytes = 0;
};

// Never destroyed: chunks held by objects of static lifetime may be freed
// after the end of main.
Pool& pool() {
    static Pool* const p = new Pool;
    return *p;
}

}  // namespace

std::vector<std::uint8_t> take_buffer(std::size_t n) {
    std::vector<std::uint8_t> out;
    if (n >= kPooledMin && n <= kPooledMax) {
        Pool& p = pool();
        std::lock_guard lock(p.mutex);
        const auto it = p.by_capacity.lower_bound(n);
        if (it != p.by_capacity.end() && it->first / 2 <= n) {
            out = std::move(it->second);
            p.bytes -= it->first;
            p.by_capacity.erase(it);
        }
    }
    out.resize(n);
    return out;
}

void recycle_buffer(std::vector<std::uint8_t>&& buffer) noexcept {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kPooledMin || capacity > kPooledMax) return;
    std::vector<std::uint8_t> kept = std::move(buffer);
    Pool& p = pool();
    try {
        std::lock_guard lock(p.mutex);
        if (p.bytes + capacity > kBufferPoolBytes) return;
        p.by_capacity.emplace(capacity, std::move(kept));
        p.bytes += capacity;
    } catch (...) {
        // No room for the map node: the buffer is simply freed.
    }
}

std::size_t pooled_bytes() noexcept {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    return p.bytes;
}

}  // namespace heddle::detail
