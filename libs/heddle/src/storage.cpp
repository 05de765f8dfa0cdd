/*
 * Serves byte ranges from an open file, a memory map or a vector through one call, read_range,
 * which returns a StorageBuffer. Each read_range calls check_range first, and the pointer
 * arithmetic and reads behind it depend on that. A buffer carries a shared owner beside its
 * pointer, so its bytes stay valid after the storage object is gone. File reads fill a new block,
 * while maps and vectors are shared without copying.
 */
#include "heddle/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace heddle::storage {

namespace {

// The most one positioned read asks for: what the operating system accepts
// for a single call.
constexpr std::uint64_t kMaxReadPerCall = 2147483647;

// Has to run directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Fills `out` from `offset` of the open file `fd`, a positioned read at a
// time; a file that ends first fails.
Result<void> read_fully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::uint64_t done = 0;
    // pread may deliver less than asked, so the loop goes on from what has arrived: 6 of 10 bytes
    // leads to a request for 4 at offset + 6. It takes its position as an argument and leaves the
    // descriptor's own alone, so threads can share one descriptor.
    while (done < out.size()) {
        const std::uint64_t want = std::min<std::uint64_t>(out.size() - done, kMaxReadPerCall);
        const ssize_t got = ::pread(fd, out.data() + done, static_cast<std::size_t>(want),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            // Interrupted by a signal before any byte was read; the same request is repeated.
            if (errno == EINTR) continue;
            return vorlant_base::fail(Error::io(last_error()));
        }
        // Zero means the end of the file. Without this test the loop would never finish.
        if (got == 0) {
            return vorlant_base::fail(
                Error::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
        }
        done += static_cast<std::uint64_t>(got);
    }
    return {};
}

}  // namespace

Result<void> check_range(std::uint64_t len, std::uint64_t offset, std::uint64_t length) {
    // Tested first so that the sum below cannot wrap and pass as a small number.
    if (length > UINT64_MAX - offset) return vorlant_base::fail(Error(Error::OffsetOutOfBounds{offset}));
    if (offset + length > len) {
        // The last argument is how many bytes there are from offset on: with len 100, a request
        // for 20 at 90 reports 10, and one at 120 reports 0. An empty range exactly at the end
        // passes.
        return vorlant_base::fail(Error::eof(offset, length, offset > len ? 0 : len - offset));
    }
    return {};
}

// --- MemoryMap -------------------------------------------------------------------

Result<std::shared_ptr<const MemoryMap>> MemoryMap::open(const std::string& path) { return open_file(path, false); }

// Keeping the descriptor makes read_at use positioned reads; without one it copies from the
// mapping.
Result<std::shared_ptr<const MemoryMap>> MemoryMap::open_with_descriptor(const std::string& path) {
    return open_file(path, true);
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::open_file(const std::string& path, bool keep_descriptor) {
    // c_str() would end at the embedded NUL, and a different, shorter path would be opened.
    if (path.find('\0') != std::string::npos) {
        return vorlant_base::fail(Error::io(std::make_error_code(std::errc::invalid_argument),
                                            "file name contained an unexpected NUL byte"));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return vorlant_base::fail(Error::io(last_error()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may set errno itself.
        const auto ec = last_error();
        ::close(fd);
        return vorlant_base::fail(Error::io(ec));
    }
    const auto len = static_cast<std::uint64_t>(st.st_size);
    const std::uint8_t* data = nullptr;
    // mmap rejects a length of zero, so an empty file keeps a null pointer and counts as opened.
    if (len > 0) {
        void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            const auto ec = last_error();
            ::close(fd);
            return vorlant_base::fail(Error::io(ec));
        }
        data = static_cast<const std::uint8_t*>(p);
    }
    // A mapping outlives the descriptor it was made from, so closing here does not affect data.
    // The stored -1 tells read_at and the destructor that there is none.
    if (!keep_descriptor) ::close(fd);
    return std::shared_ptr<const MemoryMap>(new MemoryMap(data, len, keep_descriptor ? fd : -1));
}

MemoryMap::~MemoryMap() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), len_);
    if (fd_ >= 0) ::close(fd_);
}

Result<void> MemoryMap::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (auto ok = check_range(len_, offset, out.size()); !ok) return vorlant_base::fail(std::move(ok).error());
    // Returns before the memcpy because data_ is null for an empty file.
    if (out.empty()) return {};
    if (fd_ < 0) {
        std::memcpy(out.data(), data_ + offset, out.size());
        return {};
    }
    return read_fully(fd_, offset, out);
}

// --- StorageBuffer ---------------------------------------------------------------

StorageBuffer StorageBuffer::bytes(std::shared_ptr<const std::vector<std::uint8_t>> block, std::uint64_t offset,
                                   std::uint64_t length) {
    StorageBuffer b;
    // The pointer is taken before block is moved into owner_, which leaves block null. Offset and
    // length must already have been checked against the block.
    b.data_ = block->data() + offset;
    b.size_ = static_cast<std::size_t>(length);
    b.owner_ = std::move(block);
    b.form_ = Form::Bytes;
    return b;
}

StorageBuffer StorageBuffer::owned(std::shared_ptr<const std::uint8_t[]> block, std::uint64_t length) {
    StorageBuffer b;
    b.data_ = block.get();
    b.size_ = static_cast<std::size_t>(length);
    b.owner_ = std::move(block);
    b.form_ = Form::Bytes;
    return b;
}

StorageBuffer StorageBuffer::mapped(std::shared_ptr<const MemoryMap> map, std::uint64_t offset,
                                    std::uint64_t length) {
    StorageBuffer b;
    // The pointer is null only for an empty file, where the one range that passes the check is 0
    // with length 0.
    b.data_ = map->data() == nullptr ? nullptr : map->data() + offset;
    b.size_ = static_cast<std::size_t>(length);
    b.owner_ = std::move(map);
    b.form_ = Form::Mapped;
    return b;
}

// --- FileStorage -----------------------------------------------------------------

struct FileStorage::Handle {
    // Owned by the Handle, whose destructor closes it; nothing else in FileStorage may close it.
    int fd;
    ~Handle() { ::close(fd); }
};

FileStorage::FileStorage(int fd, std::uint64_t length) : handle_(new Handle{fd}), length_(length) {}

Result<StorageBuffer> FileStorage::read_range(std::uint64_t offset, std::uint64_t length) const {
    if (auto ok = check_range(length_, offset, length); !ok) return vorlant_base::fail(std::move(ok).error());
    if (length == 0) return StorageBuffer::bytes(std::make_shared<const std::vector<std::uint8_t>>(), 0, 0);
    // Every byte is overwritten by the reads below (or the read fails), so
    // the block is not zero-filled first.
    std::shared_ptr<std::uint8_t[]> block;
    try {
        // The range lies inside the file but can still be more than memory allows, so a failed
        // allocation becomes an error result instead of an exception.
        block = std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return vorlant_base::fail(Error::io(std::make_error_code(std::errc::not_enough_memory)));
    }
    VORLANT_TRY(read_fully(handle_->fd, offset, {block.get(), static_cast<std::size_t>(length)}));
    return StorageBuffer::owned(std::move(block), length);
}

// --- MmapStorage, BytesStorage -----------------------------------------------------

Result<StorageBuffer> MmapStorage::read_range(std::uint64_t offset, std::uint64_t length) const {
    if (auto ok = check_range(map_->len(), offset, length); !ok) return vorlant_base::fail(std::move(ok).error());
    // Copies nothing: the buffer points into the mapping and holds a share of it.
    return StorageBuffer::mapped(map_, offset, length);
}

BytesStorage::BytesStorage(std::vector<std::uint8_t> bytes)
    : block_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

Result<StorageBuffer> BytesStorage::read_range(std::uint64_t offset, std::uint64_t length) const {
    if (auto ok = check_range(block_->size(), offset, length); !ok) return vorlant_base::fail(std::move(ok).error());
    return StorageBuffer::bytes(block_, offset, length);
}

// --- BaseOffsetStorage -------------------------------------------------------------

BaseOffsetStorage::BaseOffsetStorage(std::shared_ptr<const Storage> inner, std::uint64_t base)
    : inner_(std::move(inner)), base_(base) {}

Result<StorageBuffer> BaseOffsetStorage::read_range(std::uint64_t offset, std::uint64_t length) const {
    // Checked against this view's own length, with offset counted from base_. With a base of 512,
    // offset 96 is read at 608 of the inner storage.
    if (auto ok = check_range(len(), offset, length); !ok) return vorlant_base::fail(std::move(ok).error());
    return inner_->read_range(base_ + offset, length);
}

}  // namespace heddle::storage
