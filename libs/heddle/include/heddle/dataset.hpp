#pragma once
// A dataset handle: its parsed metadata, shares of the file's storage, chunk
// cache and filter registry, and the caches that belong to its path.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "heddle/attribute_api.hpp"
#include "heddle/cache.hpp"
#include "heddle/chunk_index.hpp"
#include "heddle/file.hpp"
#include "heddle/lru.hpp"
#include "heddle/messages/attribute.hpp"
#include "heddle/messages/dataspace.hpp"
#include "heddle/messages/datatype.hpp"
#include "heddle/messages/layout.hpp"
#include "heddle/once_cell.hpp"

namespace heddle::dataset {

// The key of a bounded chunk list.
struct ChunkEntryCacheKey {
    std::uint64_t index_address = 0;
    std::vector<std::uint64_t> first_chunk;
    std::vector<std::uint64_t> last_chunk;
    friend bool operator==(const ChunkEntryCacheKey&, const ChunkEntryCacheKey&) = default;
};

struct ChunkEntryCacheKeyHash {
    std::size_t operator()(const ChunkEntryCacheKey& key) const noexcept;
};

using ChunkList = std::vector<chunk_index::ChunkEntry>;

// The 32 most recently used bounded chunk lists of a dataset path.
struct ChunkEntryCache {
    static constexpr std::size_t kCapacity = 32;
    std::mutex mutex;
    lru::LruMap<ChunkEntryCacheKey, std::shared_ptr<const ChunkList>, ChunkEntryCacheKeyHash> map{kCapacity};
};

// The cached form of an opened dataset path: its metadata and the per-path
// objects every handle of the path shares.
struct DatasetTemplate {
    std::string name;
    messages::dataspace::DataspaceMessage dataspace;
    std::vector<messages::AttributeMessage> attributes;
    std::optional<messages::FilterPipelineMessage> filter_pipeline;
    messages::DataLayout layout;
    std::optional<std::vector<std::uint8_t>> fill_value;
    bool fill_value_defined = false;
    std::uint8_t fill_time = 0;
    messages::datatype::Datatype datatype;
    std::shared_ptr<ChunkEntryCache> chunk_entry_cache;
    std::shared_ptr<OnceCell<ChunkList>> chunk_entries;
    std::shared_ptr<OnceCell<std::vector<std::uint8_t>>> raw_data_cache;
    std::uint64_t address = 0;
};

class Dataset {
public:
    // The last component of the path it was opened by; read operations
    // label their errors with it.
    std::string name;
    messages::dataspace::DataspaceMessage dataspace;
    // The attribute messages, compact and dense, still undecoded (the
    // records come from `attributes()`).
    std::vector<messages::AttributeMessage> attribute_messages;
    std::optional<messages::FilterPipelineMessage> filter_pipeline;
    // Compact, contiguous or chunked; a chunked layout's extents hold one
    // entry per dataset dimension (a trailing element-size entry is dropped
    // when the dataset is opened).
    messages::DataLayout layout;
    // Absent: reads fill with zero bytes.
    std::optional<std::vector<std::uint8_t>> fill_value;
    bool fill_value_defined = false;
    std::uint8_t fill_time = 0;
    messages::datatype::Datatype datatype;
    std::shared_ptr<FileContext> context;
    std::shared_ptr<cache::ChunkCache> chunk_cache;
    std::shared_ptr<ChunkEntryCache> chunk_entry_cache;
    std::shared_ptr<OnceCell<ChunkList>> chunk_entries;
    std::shared_ptr<OnceCell<std::vector<std::uint8_t>>> raw_data_cache;
    std::shared_ptr<const filters::FilterRegistry> filter_registry;
    // The dataset's object-header address (what object references point at).
    std::uint64_t address = 0;

    // One record per attribute message, in order. Cannot fail.
    [[nodiscard]] std::vector<attribute_api::Attribute> attributes() const;

    [[nodiscard]] DatasetTemplate to_template() const;
    [[nodiscard]] static Dataset from_template(const DatasetTemplate& t, const std::shared_ptr<FileContext>& context);
};

// The public record of an attribute message of this file.
[[nodiscard]] attribute_api::Attribute attribute_from_message_storage(const messages::AttributeMessage& message,
                                                                      const FileContext& context);

}  // namespace heddle::dataset
