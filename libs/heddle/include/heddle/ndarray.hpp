#pragma once
// The n-dimensional array the readers hand out: a shape (one extent per
// dimension, first dimension slowest) and exactly as many values in
// row-major order (last index fastest). A shape without extents is a
// zero-dimensional array of one value. The HDF5 reader returns it for every
// element type; the NetCDF reader and access layer build theirs with it and
// map them to 64-bit floats.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlant_base/result.hpp"

namespace heddle {

// Why a shape and a vector of values do not make an array.
struct ShapeError {
    std::string text;
    friend bool operator==(const ShapeError&, const ShapeError&) = default;
};

template <class T>
class NdArray {
public:
    using value_type = T;

    // An empty one-dimensional array (shape [0]).
    NdArray() : shape_{0} {}

    // The array of `shape` over `values`; refused when the product of the
    // extents overflows or differs from the number of values.
    [[nodiscard]] static vorlant_base::Result<NdArray, ShapeError> from_shape_vec(std::vector<std::size_t> shape,
                                                                                  std::vector<T> values) {
        std::size_t count = 1;
        for (const auto e : shape) {
            if (e != 0 && count > SIZE_MAX / e) {
                return vorlant_base::fail(
                    ShapeError{fmt::format("the element count of shape [{}] overflows", fmt::join(shape, ", "))});
            }
            count *= e;
        }
        if (count != values.size()) {
            return vorlant_base::fail(ShapeError{fmt::format("shape [{}] holds {} elements but {} were given",
                                                             fmt::join(shape, ", "), count, values.size())});
        }
        NdArray out;
        out.shape_ = std::move(shape);
        out.data_ = std::move(values);
        return out;
    }

    [[nodiscard]] const std::vector<std::size_t>& shape() const noexcept { return shape_; }
    [[nodiscard]] std::size_t ndim() const noexcept { return shape_.size(); }
    // The number of values (1 for rank 0).
    [[nodiscard]] std::size_t size() const noexcept { return data_.size(); }
    [[nodiscard]] bool empty() const noexcept { return data_.empty(); }

    // The values in row-major order.
    [[nodiscard]] std::span<const T> values() const noexcept { return data_; }
    [[nodiscard]] std::span<T> values() noexcept { return data_; }
    [[nodiscard]] const T* data() const noexcept { return data_.data(); }
    // Gives up the values (the array is left empty, shape [0]).
    [[nodiscard]] std::vector<T> into_vec() && {
        shape_ = {0};
        return std::move(data_);
    }

    // Row-major strides in elements.
    [[nodiscard]] std::vector<std::size_t> strides() const {
        std::vector<std::size_t> s(shape_.size(), 1);
        for (std::size_t d = shape_.size(); d > 1; --d) s[d - 2] = s[d - 1] * shape_[d - 1];
        return s;
    }

    // The value at one index per dimension (unchecked beyond a debug
    // build's assertions of std::vector).
    [[nodiscard]] const T& operator[](std::span<const std::size_t> index) const { return data_[flat(index)]; }
    [[nodiscard]] const T& operator[](std::initializer_list<std::size_t> index) const {
        return data_[flat({index.begin(), index.size()})];
    }

    // A new array of the same shape holding f(value) for every value.
    template <class F>
    [[nodiscard]] auto map(F&& f) const -> NdArray<std::decay_t<decltype(f(std::declval<const T&>()))>> {
        using U = std::decay_t<decltype(f(std::declval<const T&>()))>;
        std::vector<U> out;
        out.reserve(data_.size());
        for (const auto& v : data_) out.push_back(f(v));
        return std::move(*NdArray<U>::from_shape_vec(shape_, std::move(out)));
    }

    friend bool operator==(const NdArray&, const NdArray&) = default;

private:
    [[nodiscard]] std::size_t flat(std::span<const std::size_t> index) const noexcept {
        std::size_t at = 0;
        for (std::size_t d = 0; d < index.size() && d < shape_.size(); ++d) at = at * shape_[d] + index[d];
        return at;
    }

    std::vector<std::size_t> shape_;
    std::vector<T> data_;
};

}  // namespace heddle
