#pragma once
// A random-access iterator that reads each element out of a run in memory,
// so that std::vector::insert or assign fills a vector from it in one pass,
// without zero-filling it first: the compact reader's little-endian lists
// and the GRIB2 decode's converted runs both go through it.
//
// `Read` says how: `source_type`, the type the run is walked in;
// `value_type`, what an element reads as; `kStep`, how many source_type
// units one element takes; and `value_type operator()(const source_type*)`,
// the element that starts there.

#include <compare>
#include <cstddef>
#include <iterator>

namespace vorlant_base {

template <class Read>
class ReadIterator {
public:
    using source_type = typename Read::source_type;
    using iterator_category = std::random_access_iterator_tag;
    using value_type = typename Read::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = value_type;

    ReadIterator() = default;
    ReadIterator(const source_type* at, Read read) : at_(at), read_(read) {}

    value_type operator*() const { return read_(at_); }
    value_type operator[](difference_type n) const { return read_(at_ + n * kStep); }
    ReadIterator& operator++() noexcept { at_ += kStep; return *this; }
    ReadIterator operator++(int) noexcept { ReadIterator old = *this; ++*this; return old; }
    ReadIterator& operator--() noexcept { at_ -= kStep; return *this; }
    ReadIterator operator--(int) noexcept { ReadIterator old = *this; --*this; return old; }
    ReadIterator& operator+=(difference_type n) noexcept { at_ += n * kStep; return *this; }
    ReadIterator& operator-=(difference_type n) noexcept { at_ -= n * kStep; return *this; }
    friend ReadIterator operator+(ReadIterator it, difference_type n) noexcept { return it += n; }
    friend ReadIterator operator+(difference_type n, ReadIterator it) noexcept { return it += n; }
    friend ReadIterator operator-(ReadIterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const ReadIterator& a, const ReadIterator& b) noexcept {
        return (a.at_ - b.at_) / kStep;
    }
    friend bool operator==(const ReadIterator& a, const ReadIterator& b) noexcept { return a.at_ == b.at_; }
    friend auto operator<=>(const ReadIterator& a, const ReadIterator& b) noexcept { return a.at_ <=> b.at_; }

private:
    static constexpr difference_type kStep = static_cast<difference_type>(Read::kStep);
    const source_type* at_ = nullptr;
    Read read_{};
};

}  // namespace vorlant_base
