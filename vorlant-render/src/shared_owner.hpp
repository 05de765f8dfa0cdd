#pragma once
// Caches that know a shared object through a weak reference (so that knowing
// it keeps nothing alive) must never take a later object made at a freed
// one's address for it: the two then have different owners.

#include <memory>

namespace vorlant_render::detail {

// Whether `w` and `s` share one owner (the same control block).
template <class T, class U>
[[nodiscard]] bool same_owner(const std::weak_ptr<T>& w, const std::shared_ptr<U>& s) noexcept {
    return !w.owner_before(s) && !s.owner_before(w);
}

}  // namespace vorlant_render::detail
