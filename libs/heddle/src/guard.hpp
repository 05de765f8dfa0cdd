#pragma once
// The reader's public operations turn an exhausted allocator into an error
// value instead of letting std::bad_alloc leave the library.

#include <new>
#include <stdexcept>
#include <system_error>

#include "heddle/error.hpp"

namespace heddle {

template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return vorlant_base::fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    } catch (const std::length_error&) {
        return vorlant_base::fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
}

}  // namespace heddle
