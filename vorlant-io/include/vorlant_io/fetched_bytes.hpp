#pragma once
// The bytes of a fetched model file, read-only. They are either owned as
// the vector a download delivered, or a view of a block that stays alive with
// them (a fetch-cache hit reads the cached file into one block). Copies share
// the same bytes: nothing can change them once made.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorlant_io {

class FetchedBytes {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    FetchedBytes() noexcept = default;
    // Takes the vector over (no copy of its bytes).
    FetchedBytes(std::vector<std::uint8_t> bytes)  // NOLINT(google-explicit-constructor)
        : FetchedBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
    FetchedBytes(std::initializer_list<std::uint8_t> bytes) : FetchedBytes(std::vector<std::uint8_t>(bytes)) {}

    // `bytes`, valid while `owner` lives.
    [[nodiscard]] static FetchedBytes view(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) noexcept {
        FetchedBytes out;
        out.owner_ = std::move(owner);
        out.data_ = bytes.data();
        out.size_ = bytes.size();
        return out;
    }

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const_iterator begin() const noexcept { return data_; }
    [[nodiscard]] const_iterator end() const noexcept { return data_ + size_; }
    [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

    // The SHA-256 of these bytes (lower-case hex) when the one who made them
    // has taken it already (a fetch-cache hit checks it as it loads), so that
    // a file of hundreds of megabytes is not hashed twice; empty otherwise.
    // Copies keep it; new bytes start without one.
    [[nodiscard]] const std::string& known_sha256() const noexcept { return sha256_; }
    void remember_sha256(std::string hex) { sha256_ = std::move(hex); }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const FetchedBytes& a, const FetchedBytes& b) noexcept {
        return std::ranges::equal(a.span(), b.span());
    }
    friend bool operator==(const FetchedBytes& a, const std::vector<std::uint8_t>& b) noexcept {
        return std::ranges::equal(a.span(), b);
    }

private:
    explicit FetchedBytes(std::shared_ptr<const std::vector<std::uint8_t>> owned) noexcept
        : data_(owned->data()), size_(owned->size()), owner_(std::move(owned)) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> owner_;
    std::string sha256_;
};

}  // namespace vorlant_io
