#pragma once
// An opened HDF5 file and the context that every group and dataset handle of
// it shares: the storage, the superblock, the caches and the filter registry.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heddle/cache.hpp"
#include "heddle/error.hpp"
#include "heddle/filters/filters.hpp"
#include "heddle/object_header.hpp"
#include "heddle/storage.hpp"
#include "heddle/superblock.hpp"

namespace heddle::group {
class Group;
}
namespace heddle::dataset {
class Dataset;
struct DatasetTemplate;
}  // namespace heddle::dataset

namespace heddle {

struct OpenOptions {
    // Byte budget of the decoded-chunk cache (0 disables caching).
    std::size_t chunk_cache_bytes = 64u << 20;
    // Most chunks cached (0 means 521).
    std::size_t chunk_cache_slots = 521;
    // Decoders by filter id; absent: the built-in registry.
    std::optional<filters::FilterRegistry> filter_registry;
};

// A map behind its own mutex, held only for a lookup or an insert.
template <class K, class V>
struct GuardedMap {
    mutable std::mutex mutex;
    std::unordered_map<K, V> map;
};

class FileContext {
public:
    superblock::Superblock superblock;
    // Addresses read from the file are offsets in this storage (the file
    // seen from its base address).
    std::shared_ptr<const storage::Storage> storage;
    std::shared_ptr<cache::ChunkCache> chunk_cache;
    // The two caches change behind a const context: they are caches.
    mutable GuardedMap<std::uint64_t, std::shared_ptr<const object_header::ObjectHeader>> header_cache;
    mutable GuardedMap<std::string, std::shared_ptr<const dataset::DatasetTemplate>> dataset_cache;
    std::shared_ptr<const filters::FilterRegistry> filter_registry;

    [[nodiscard]] std::uint8_t offset_size() const noexcept { return superblock.offset_size; }
    [[nodiscard]] std::uint8_t length_size() const noexcept { return superblock.length_size; }

    // The object header at `address`, parsed once (shared messages
    // resolved) and then served from the cache; failures are not cached.
    [[nodiscard]] Result<std::shared_ptr<const object_header::ObjectHeader>> get_or_parse_header(
        std::uint64_t address) const;
};

class Hdf5File {
public:
    [[nodiscard]] static Result<Hdf5File> open_with_options(const std::string& path, OpenOptions options);
    [[nodiscard]] static Result<Hdf5File> open(const std::string& path) { return open_with_options(path, {}); }
    [[nodiscard]] static Result<Hdf5File> from_mmap_with_options(std::shared_ptr<const storage::MemoryMap> map,
                                                                 OpenOptions options);
    [[nodiscard]] static Result<Hdf5File> from_vec_with_options(std::vector<std::uint8_t> bytes, OpenOptions options);
    [[nodiscard]] static Result<Hdf5File> from_storage_with_options(std::shared_ptr<const storage::Storage> storage,
                                                                    OpenOptions options);

    // The group named "/".
    [[nodiscard]] Result<group::Group> root_group() const;
    // The dataset at a slash-separated path; every path opened is kept as a
    // template so that later opens of it share its per-path caches.
    [[nodiscard]] Result<dataset::Dataset> dataset(std::string_view path) const;

    std::shared_ptr<FileContext> context;
};

}  // namespace heddle
