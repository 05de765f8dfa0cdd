#pragma once
// The byte source of an opened file: one interface, three implementations (an
// open file read by positioned reads, a read-only memory map, an owned block
// of bytes). Reads hand out byte windows that keep what they point into
// alive, so a window outlives the storage and the file that produced it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "heddle/error.hpp"

namespace heddle::storage {

// A read-only memory map of a whole file, made by the caller and handed to
// `Hdf5File::from_mmap_with_options`.
class MemoryMap {
public:
    [[nodiscard]] static Result<std::shared_ptr<const MemoryMap>> open(const std::string& path);
    // The map with its file kept open beside it, so that `read_at` copies
    // large ranges by positioned reads: the kernel copies them from the page
    // cache for less than faulting them in through the map page by page.
    [[nodiscard]] static Result<std::shared_ptr<const MemoryMap>> open_with_descriptor(const std::string& path);
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;
    ~MemoryMap();

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::uint64_t len() const noexcept { return len_; }
    // Whether the file is kept open (`open_with_descriptor`).
    [[nodiscard]] bool has_descriptor() const noexcept { return fd_ >= 0; }
    // Copies the bytes [offset, offset + out.size()) into `out`: by positioned
    // reads of the file when it is kept open, else from the map. A range past
    // `len` fails as `check_range` says; a file that has shrunk since it was
    // mapped fails with the I/O error "failed to fill whole buffer".
    [[nodiscard]] Result<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
    MemoryMap(const std::uint8_t* data, std::uint64_t len, int fd) : data_(data), len_(len), fd_(fd) {}
    static Result<std::shared_ptr<const MemoryMap>> open_file(const std::string& path, bool keep_descriptor);
    const std::uint8_t* data_;
    std::uint64_t len_;
    int fd_;
};

// The bytes of one read: a window on a shared byte block (`Bytes`) or on a
// shared memory map (`Mapped`), holding a share of it.
class StorageBuffer {
public:
    enum class Form : std::uint8_t { Bytes, Mapped };

    StorageBuffer() = default;
    static StorageBuffer bytes(std::shared_ptr<const std::vector<std::uint8_t>> block, std::uint64_t offset,
                               std::uint64_t length);
    // A whole block of its own (what a positioned read fills).
    static StorageBuffer owned(std::shared_ptr<const std::uint8_t[]> block, std::uint64_t length);
    static StorageBuffer mapped(std::shared_ptr<const MemoryMap> map, std::uint64_t offset, std::uint64_t length);

    [[nodiscard]] Form form() const noexcept { return form_; }
    [[nodiscard]] std::span<const std::uint8_t> deref() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::span<const std::uint8_t> as_ref() const noexcept { return deref(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    Form form_ = Form::Bytes;
};

class Storage {
public:
    virtual ~Storage() = default;
    // Total number of bytes available.
    [[nodiscard]] virtual std::uint64_t len() const = 0;
    [[nodiscard]] bool is_empty() const { return len() == 0; }
    // The bytes [offset, offset + length). An end past 64 bits is
    // OffsetOutOfBounds, an end past `len` UnexpectedEof.
    [[nodiscard]] virtual Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t length) const = 0;
};

// An open file read by positioned reads; its length is taken once.
class FileStorage final : public Storage {
public:
    // Takes ownership of the open descriptor `fd`.
    FileStorage(int fd, std::uint64_t length);
    [[nodiscard]] std::uint64_t len() const override { return length_; }
    [[nodiscard]] Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t length) const override;

private:
    struct Handle;
    std::shared_ptr<Handle> handle_;
    std::uint64_t length_;
};

class MmapStorage final : public Storage {
public:
    explicit MmapStorage(std::shared_ptr<const MemoryMap> map) : map_(std::move(map)) {}
    [[nodiscard]] std::uint64_t len() const override { return map_->len(); }
    [[nodiscard]] Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t length) const override;

private:
    std::shared_ptr<const MemoryMap> map_;
};

class BytesStorage final : public Storage {
public:
    explicit BytesStorage(std::vector<std::uint8_t> bytes);
    [[nodiscard]] std::uint64_t len() const override { return block_->size(); }
    [[nodiscard]] Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t length) const override;

private:
    std::shared_ptr<const std::vector<std::uint8_t>> block_;
};

// The storage seen from a base address: offset 0 is `base` of the inner
// storage. Files with a user block record every address relative to the
// superblock's base address; the opened file reads through this view.
class BaseOffsetStorage final : public Storage {
public:
    BaseOffsetStorage(std::shared_ptr<const Storage> inner, std::uint64_t base);
    [[nodiscard]] std::uint64_t len() const override { return inner_->len() - base_; }
    [[nodiscard]] Result<StorageBuffer> read_range(std::uint64_t offset, std::uint64_t length) const override;

private:
    std::shared_ptr<const Storage> inner_;
    std::uint64_t base_;
};

// The range check shared by every storage: fails for an end past 64 bits or
// past `len`.
[[nodiscard]] Result<void> check_range(std::uint64_t len, std::uint64_t offset, std::uint64_t length);

}  // namespace heddle::storage
