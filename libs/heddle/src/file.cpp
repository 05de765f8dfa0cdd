/*
 * Opens HDF5 data from a path, a memory map, a byte vector or an existing storage, and hands out
 * the root group to start from. The first three only wrap their source in a storage; all meet in
 * from_storage_with_options, which parses the superblock, moves address zero to the base address
 * and fills one FileContext. The root group shares that context with the file object, and with it
 * the storage and caches. Object headers are parsed on demand and kept in the context's
 * mutex-guarded map.
 */
#include "heddle/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "guard.hpp"
#include "heddle/dataset.hpp"
#include "heddle/group.hpp"

namespace heddle {

using vorlant_base::fail;

// Looks the address up, and on a miss parses outside the lock so that storage reads do not hold up
// other threads. Two threads may therefore parse the same header at once; the later insert
// replaces the earlier, and holders of the earlier pointer keep a valid header.
Result<std::shared_ptr<const object_header::ObjectHeader>> FileContext::get_or_parse_header(
    std::uint64_t address) const {
    {
        std::lock_guard lock(header_cache.mutex);
        if (const auto it = header_cache.map.find(address); it != header_cache.map.end()) return it->second;
    }
    auto header = VORLANT_TRY(object_header::ObjectHeader::parse_at_storage(*storage, address, offset_size(), length_size()));
    // Done before the header becomes const and shared, so a cached header has its shared messages
    // resolved. An error in either step returns before the insert, and the next call tries again.
    VORLANT_TRY(object_header::ObjectHeader::resolve_shared_messages_storage(header.messages, *storage, offset_size(),
                                                                            length_size()));
    auto shared = std::make_shared<const object_header::ObjectHeader>(std::move(header));
    std::lock_guard lock(header_cache.mutex);
    header_cache.map[address] = shared;
    return shared;
}

Result<Hdf5File> Hdf5File::open_with_options(const std::string& path, OpenOptions options) {
    return guarded([&]() -> Result<Hdf5File> {
        // c_str() would end at the first NUL and open a different, shorter path.
        if (path.find('\0') != std::string::npos) {
            return fail(Error::io(std::make_error_code(std::errc::invalid_argument),
                                  "file name contained an unexpected NUL byte"));
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(Error::io(std::error_code(errno, std::generic_category())));
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved before close, which may overwrite errno.
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return fail(Error::io(ec));
        }
        auto storage = std::make_shared<const storage::FileStorage>(fd, static_cast<std::uint64_t>(st.st_size));
        return from_storage_with_options(std::move(storage), std::move(options));
    });
}

Result<Hdf5File> Hdf5File::from_mmap_with_options(std::shared_ptr<const storage::MemoryMap> map, OpenOptions options) {
    return guarded([&]() -> Result<Hdf5File> {
        return from_storage_with_options(std::make_shared<const storage::MmapStorage>(std::move(map)), std::move(options));
    });
}

Result<Hdf5File> Hdf5File::from_vec_with_options(std::vector<std::uint8_t> bytes, OpenOptions options) {
    return guarded([&]() -> Result<Hdf5File> {
        return from_storage_with_options(std::make_shared<const storage::BytesStorage>(std::move(bytes)),
                                         std::move(options));
    });
}

Result<Hdf5File> Hdf5File::from_storage_with_options(std::shared_ptr<const storage::Storage> raw, OpenOptions options) {
    return guarded([&]() -> Result<Hdf5File> {
        auto sb = VORLANT_TRY(superblock::Superblock::parse_from_storage(*raw));
        std::shared_ptr<const storage::Storage> storage = std::move(raw);
        // Files with a user block record every address relative to the base
        // address (the superblock's own offset, 512, 1024, ...); the file is
        // read from there on.
        if (sb.base_address != 0) {
            // A base equal to the length is allowed and leaves nothing to read; beyond it, the
            // remaining length would be negative.
            if (sb.base_address > storage->len()) {
                return fail(Error::invalid_data(fmt::format("base address {} lies beyond the end of the file ({} bytes)",
                                                            sb.base_address, storage->len())));
            }
            storage = std::make_shared<const storage::BaseOffsetStorage>(std::move(storage), sb.base_address);
        }
        auto context = std::make_shared<FileContext>();
        context->superblock = std::move(sb);
        context->storage = std::move(storage);
        context->chunk_cache = std::make_shared<cache::ChunkCache>(options.chunk_cache_bytes, options.chunk_cache_slots);
        // No registry in the options means a default-constructed one, so the context's pointer is
        // never null.
        context->filter_registry = options.filter_registry
                                       ? std::make_shared<const filters::FilterRegistry>(std::move(*options.filter_registry))
                                       : std::make_shared<const filters::FilterRegistry>();
        return Hdf5File{std::move(context)};
    });
}

Result<group::Group> Hdf5File::root_group() const {
    const auto& sb = context->superblock;
    std::uint64_t address = 0;
    if (sb.root_object_header_address) {
        address = *sb.root_object_header_address;
    } else if (sb.root_symbol_table_entry) {
        address = sb.root_symbol_table_entry->object_header_address;
    } else {
        return fail(Error::invalid_data("superblock has no root group reference"));
    }
    group::Group g;
    g.name = "/";
    g.context = context;
    g.address = address;
    // The root group is its own root.
    g.root_address = address;
    return g;
}

}  // namespace heddle
