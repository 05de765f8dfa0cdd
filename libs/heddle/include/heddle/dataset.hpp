#pragma once
// A dataset handle: its parsed metadata, shares of the file's storage, chunk
// cache and filter registry, and the caches that belong to its path.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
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
#include "heddle/messages/small_messages.hpp"
#include "heddle/ndarray.hpp"
#include "heddle/once_cell.hpp"
#include "heddle/selection.hpp"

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

// Chunked datasets of at most this many bytes whose chunks are all present
// keep their assembled bytes after the first whole read (32 MiB).
inline constexpr std::uint64_t RAW_DATA_CACHE_LIMIT = 33554432;

// The ten element types reads hand out.
template <class T>
concept ElementType = std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::uint8_t> ||
                      std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, float> || std::is_same_v<T, double>;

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
    std::optional<messages::ExternalFilesMessage> external_files;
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
    // Present when the raw data lies in files of their own (external
    // storage); such files are never opened, so every read refuses.
    std::optional<messages::ExternalFilesMessage> external_files;

    // One record per attribute message, in order. Cannot fail.
    [[nodiscard]] std::vector<attribute_api::Attribute> attributes() const;

    // --- reading -----------------------------------------------------------
    // Every read runs on the caller's thread and starts none; any number of
    // threads may read through handles of one file at once. Values are never
    // converted between element types: the datatype must have T's class and
    // size (the sign of a fixed-point type is not compared), else the read
    // fails with "type mismatch: expected {T}, got {datatype}".

    // The whole dataset in its shape (rank 0 for a scalar). Storage never
    // written reads as the fill value, or zero without one. Errors are
    // prefixed with the dataset's name ("{name}: {error}").
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> read_array() const;

    // A rectangular selection, one item per dimension; Index dimensions are
    // dropped from the result's shape. Only the bytes (contiguous) or chunks
    // (chunked) the selection touches are read. Errors come back bare.
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> read_slice(const Selection& selection) const;

    // The stored chunks of a chunked dataset whose index lies at
    // `index_address` (callers handle an undefined one): all of them, or
    // those inside the request's box. The complete list and the 32 most
    // recently used boxes are kept by every handle of the path; the result
    // is the caller's own copy. Fewer chunk extents than the rank, or a zero
    // extent, is InvalidData.
    [[nodiscard]] Result<ChunkList> collect_chunk_entries(
        std::uint64_t index_address, std::span<const std::uint32_t> chunk_dims,
        const std::optional<messages::layout::ChunkIndexing>& indexing, const ChunkListRequest& request) const;

    // One chunk's decoded bytes, through the file's chunk cache: a chunk that
    // another thread is loading is waited for, not decoded twice. A chunk
    // whose entry records no size is read at its nominal size, the product of
    // `chunk_shape` times `element_size`.
    [[nodiscard]] Result<cache::ChunkBytes> load_chunk_data(const chunk_index::ChunkEntry& entry,
                                                            std::uint64_t dataset_address,
                                                            std::span<const std::uint64_t> chunk_shape,
                                                            std::size_t element_size) const;

    // Fails, naming the external files, when the raw data lies outside this
    // file: the reader never opens another file.
    [[nodiscard]] Result<void> check_raw_data_here() const;

    // `size` bytes: the fill value's bytes repeated from the start as many
    // whole times as fit, zeros elsewhere (all zeros without a fill value).
    [[nodiscard]] std::vector<std::uint8_t> make_output_buffer(std::size_t size) const;

    // Typed decoding of stored bytes (the dataset's datatype) into T.
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> decode_raw_data(std::span<const std::uint8_t> bytes) const;
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> make_fill_array() const;
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> decode_buffer_with_shape(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                                              std::span<const std::uint64_t> shape) const;
    template <ElementType T>
    [[nodiscard]] Result<NdArray<T>> make_fill_array_from_shape(std::uint64_t count,
                                                                std::span<const std::uint64_t> shape) const;

    [[nodiscard]] DatasetTemplate to_template() const;
    [[nodiscard]] static Dataset from_template(const DatasetTemplate& t, const std::shared_ptr<FileContext>& context);
};

// The public record of an attribute message of this file.
[[nodiscard]] attribute_api::Attribute attribute_from_message_storage(const messages::AttributeMessage& message,
                                                                      const FileContext& context);

// The selected elements of a decoded array (the compact layout's slice).
template <ElementType T>
[[nodiscard]] Result<NdArray<T>> select_from_decoded_array(const NdArray<T>& decoded, const Selection& selection,
                                                           std::span<const std::uint64_t> dataset_dims);

}  // namespace heddle::dataset
