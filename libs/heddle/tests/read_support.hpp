#pragma once
// What the read tests share: the ten element types, the reads.json record of
// the fixtures (what h5py reads from them) with its value bytes, and a
// storage that counts its reads.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fixture_support.hpp"
#include "heddle/heddle.hpp"
#include "heddle/storage.hpp"

namespace heddle_test {

using ElementTypes = std::tuple<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                std::int64_t, std::uint64_t, float, double>;

// Calls f.template operator()<T>() for each of the ten element types.
template <class F>
void for_each_type(F&& f) {
    std::apply([&](auto... t) { (f.template operator()<decltype(t)>(), ...); }, ElementTypes{});
}

// Calls f.template operator()<T>() for the element type of a numpy type
// text ("<i2", "|u1", "<f8"); `other_sign` picks the integer type of the
// other sign (the reader does not compare the sign).
template <class F>
bool with_numpy_type(std::string_view code, bool other_sign, F&& f) {
    const char kind = code.size() >= 3 ? code[1] : '?';
    const char width = code.size() >= 3 ? code[2] : '?';
    const bool u = (kind == 'u') != other_sign;
    if (kind == 'f') {
        if (width == '4')
            f.template operator()<float>();
        else if (width == '8')
            f.template operator()<double>();
        else
            return false;
        return true;
    }
    if (kind != 'i' && kind != 'u') return false;
    switch (width) {
        case '1': u ? f.template operator()<std::uint8_t>() : f.template operator()<std::int8_t>(); return true;
        case '2': u ? f.template operator()<std::uint16_t>() : f.template operator()<std::int16_t>(); return true;
        case '4': u ? f.template operator()<std::uint32_t>() : f.template operator()<std::int32_t>(); return true;
        case '8': u ? f.template operator()<std::uint64_t>() : f.template operator()<std::int64_t>(); return true;
        default: return false;
    }
}

template <class T>
constexpr const char* type_name() {
    return heddle::datatype_api::H5Type<T>::name;
}

inline const vorlant_base::json::Value& reads() {
    static const vorlant_base::json::Value doc = [] {
        const auto bytes = read_file(fixture("reads.json"));
        auto v = vorlant_base::json::parse(std::string(bytes.begin(), bytes.end()));
        if (!v) throw std::runtime_error(v.error().to_string());
        return std::move(*v);
    }();
    return doc;
}

// The bytes of a [offset, length] pair of reads.json in values.bin.
inline std::span<const std::uint8_t> value_bytes(const vorlant_base::json::Value& where) {
    static const std::vector<std::uint8_t> all = read_file(fixture("values.bin"));
    const auto offset = u64(where.items().at(0));
    const auto length = u64(where.items().at(1));
    return std::span<const std::uint8_t>(all).subspan(offset, length);
}

template <class T>
std::span<const std::uint8_t> bytes_of(const heddle::NdArray<T>& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.data()), a.size() * sizeof(T)};
}

inline bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A storage that counts the reads it passes on (and the bytes).
class CountingStorage final : public heddle::storage::Storage {
public:
    explicit CountingStorage(std::shared_ptr<const heddle::storage::Storage> inner) : inner_(std::move(inner)) {}
    [[nodiscard]] std::uint64_t len() const override { return inner_->len(); }
    [[nodiscard]] heddle::Result<heddle::storage::StorageBuffer> read_range(std::uint64_t offset,
                                                                            std::uint64_t length) const override {
        reads.fetch_add(1);
        bytes.fetch_add(length);
        return inner_->read_range(offset, length);
    }
    mutable std::atomic<std::uint64_t> reads{0};
    mutable std::atomic<std::uint64_t> bytes{0};

private:
    std::shared_ptr<const heddle::storage::Storage> inner_;
};

// A fixture file opened through a counting storage.
struct CountedFile {
    std::shared_ptr<CountingStorage> storage;
    heddle::Hdf5File file;
};

inline CountedFile open_counted(const std::string& name, heddle::OpenOptions options = {}) {
    auto storage = std::make_shared<CountingStorage>(
        std::make_shared<const heddle::storage::BytesStorage>(read_file(fixture(name))));
    auto file = heddle::Hdf5File::from_storage_with_options(storage, std::move(options));
    if (!file) throw std::runtime_error(name + ": " + file.error().message());
    return {storage, std::move(*file)};
}

}  // namespace heddle_test
