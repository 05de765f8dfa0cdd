#pragma once
// An owned, never-null heap value with value semantics: copying copies the
// value. Lets recursive records (a datatype inside a datatype, an error inside
// an error) keep plain copy and comparison.

#include <memory>
#include <utility>

namespace heddle {

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
    Box(const Box& other) : p_(std::make_unique<T>(*other.p_)) {}
    Box(Box&& other) noexcept : p_(std::move(other.p_)) {}
    Box& operator=(const Box& other) {
        if (this != &other) p_ = std::make_unique<T>(*other.p_);
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        p_ = std::move(other.p_);
        return *this;
    }
    ~Box() = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace heddle
