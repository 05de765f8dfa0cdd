#pragma once
// Hand-built HDF5 bytes for the structure tests: little-endian fields, the
// lookup3 checksum of what came before, and a storage over the result.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "heddle/checksum.hpp"
#include "heddle/storage.hpp"

namespace heddle_test {

class Bytes {
public:
    Bytes& u8(std::uint64_t v) { return le(v, 1); }
    Bytes& u16(std::uint64_t v) { return le(v, 2); }
    Bytes& u32(std::uint64_t v) { return le(v, 4); }
    Bytes& u64(std::uint64_t v) { return le(v, 8); }
    Bytes& le(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& be(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
        data.insert(data.end(), bytes);
        return *this;
    }
    Bytes& raw(const std::vector<std::uint8_t>& bytes) {
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes& text(std::string_view s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& zeros(std::size_t n) {
        data.insert(data.end(), n, 0);
        return *this;
    }
    // Pads with zero bytes up to `size` bytes in all.
    Bytes& pad_to(std::size_t size) {
        if (data.size() < size) data.resize(size, 0);
        return *this;
    }
    // The lookup3 checksum of the bytes from `from` on.
    Bytes& checksum(std::size_t from = 0) {
        return u32(heddle::checksum::jenkins_lookup3(std::span<const std::uint8_t>(data).subspan(from)));
    }
    [[nodiscard]] std::size_t size() const { return data.size(); }

    std::vector<std::uint8_t> data;
};

inline std::shared_ptr<const heddle::storage::Storage> storage_of(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const heddle::storage::BytesStorage>(std::move(bytes));
}

}  // namespace heddle_test
