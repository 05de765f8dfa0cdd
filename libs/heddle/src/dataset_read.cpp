// The dataset's read core: chunk lists through their caches, chunk loading
// through the chunk cache, typed decoding and fill arrays, and the read of a
// whole dataset.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "buffer_pool.hpp"
#include "guard.hpp"
#include "heddle/btree_v1.hpp"
#include "heddle/dataset.hpp"
#include "heddle/datatype_api.hpp"
#include "heddle/extensible_array.hpp"
#include "heddle/fixed_array.hpp"
#include "read_support.hpp"

namespace heddle::dataset {

using vorlant_base::fail;

namespace {

// The maximum extents of the dataspace when they belong to these extents.
std::span<const std::uint64_t> max_extents(const messages::dataspace::DataspaceMessage& space,
                                           std::span<const std::uint64_t> dims) {
    // An empty span stands for "no maximum extents", both when the message holds none and when
    // their number differs from the number of extents. Otherwise the span views the vector inside
    // the message, so it is valid only as long as that dataspace lives.
    if (!space.max_dims || space.max_dims->size() != dims.size()) return {};
    return *space.max_dims;
}

// Number of elements of the dataspace: the product of the extents; without
// extents 1 for a scalar and 0 for a null dataspace.
Result<std::uint64_t> element_count(const messages::dataspace::DataspaceMessage& space) {
    // An empty extent list is handled apart, because its product alone could not tell a scalar
    // from a null dataspace.
    if (space.dims.empty()) return space.kind == messages::dataspace::DataspaceKind::Scalar ? 1 : 0;
    return checked_product_usize(space.dims, "dataset element count");
}

// Ends a chunk load registered by the cache's claim on every path out,
// errors and exceptions included, so that no waiter sleeps forever.
class LoadFinisher {
public:
    LoadFinisher(cache::ChunkCache& cache, const cache::ChunkKey& key, std::shared_ptr<cache::InFlight> load)
        : cache_(cache), key_(key), load_(std::move(load)) {}
    // A copy would call finish a second time for the same load, so the guard stays with the one
    // scope that claimed it.
    LoadFinisher(const LoadFinisher&) = delete;
    LoadFinisher& operator=(const LoadFinisher&) = delete;
    // In load_chunk_data the return value is built before this destructor runs, so the chunk has
    // been handed to the cache by the time the waiters are released. On an error path they are
    // released without a chunk and claim again.
    ~LoadFinisher() { cache_.finish(key_, load_); }

private:
    cache::ChunkCache& cache_;
    // Held by reference, so the key has to outlive the guard. In load_chunk_data the key is
    // declared first and is therefore destroyed last.
    const cache::ChunkKey& key_;
    std::shared_ptr<cache::InFlight> load_;
};

// A chunk that reaches past the dataset's extents when the layout says such
// chunks are stored without the filters (libhdf5's "don't filter partial
// edge chunks"): its bytes are the chunk itself.
bool unfiltered_edge(const Dataset& d, const chunk_index::ChunkEntry& entry,
                     std::span<const std::uint64_t> chunk_shape) {
    const auto* chunked = std::get_if<messages::layout::Chunked>(&d.layout);
    if (chunked == nullptr || !chunked->unfiltered_partial_edges) return false;
    const auto& dims = d.dataspace.dims;
    // The shortest of the three lists sets the number of dimensions compared, so no index runs
    // past the end of any of them.
    const std::size_t rank = std::min({entry.offsets.size(), chunk_shape.size(), dims.size()});
    for (std::size_t k = 0; k < rank; ++k) {
        // The first test keeps the subtraction in the second from wrapping below zero. With an
        // extent of 10 and chunks of 4, offset 4 is not above 6 and lies inside, while offset 8 is
        // above 6 and reaches past the edge.
        if (chunk_shape[k] > dims[k] || entry.offsets[k] > dims[k] - chunk_shape[k]) return true;
    }
    return false;
}

}  // namespace

// Validates the request, then looks for the list in a cache, and only on a miss walks the chunk
// index that the layout names. A fresh list is stored as a shared constant copy and also returned
// by value, so a caller may change its own list without touching the cached one.
Result<ChunkList> Dataset::collect_chunk_entries(std::uint64_t index_address, std::span<const std::uint32_t> chunk_dims,
                                                 const std::optional<messages::layout::ChunkIndexing>& indexing,
                                                 const ChunkListRequest& request) const {
    return guarded([&]() -> Result<ChunkList> {
        const std::size_t rank = request.rank;
        // Checks the extents before anything divides by them.
        VORLANT_TRY(chunk_index::chunk_grid(
            std::span(request.dataset_dims).first(std::min(rank, request.dataset_dims.size())), chunk_dims));
        // The call above clamps the rank to the number of extents, so that it cannot cut a span
        // past its end. That is why a rank that does not match is refused only here.
        if (request.dataset_dims.size() != rank) {
            return fail(Error::invalid_data(
                fmt::format("chunk request of rank {} with {} extents", rank, request.dataset_dims.size())));
        }
        const auto dims = chunk_dims.first(rank);
        const auto& bounds = request.chunk_bounds;
        ChunkEntryCacheKey key;
        // The full list has a single slot with no key, while a list limited to a box of chunks is
        // stored in a map under the index address and the first and last chunk of the box.
        if (!bounds) {
            if (const auto cached = chunk_entries->get()) return *cached;
        } else {
            key = {index_address, bounds->first_chunk, bounds->last_chunk};
            // The hit points into the map, so the list is copied out while the lock is still held.
            // The lock ends with this block and is not held during the storage reads below; two
            // threads that miss together may both build the same list.
            std::lock_guard lock(chunk_entry_cache->mutex);
            if (const auto* hit = chunk_entry_cache->map.get(key)) return **hit;
        }
        const auto& storage = *context->storage;
        const std::uint8_t o = context->offset_size();
        const std::uint8_t l = context->length_size();
        const auto max_dims = max_extents(dataspace, request.dataset_dims);
        ChunkList list;
        // A layout without an indexing record has its chunks listed by a version 1 B-tree.
        if (!indexing) {
            auto leaves = VORLANT_TRY(
                btree_v1::collect_btree_v1_leaves_storage(storage, index_address, o, l, rank, dims, bounds));
            list.reserve(leaves.size());
            for (auto& [k, address] : leaves) {
                auto* chunk = std::get_if<btree_v1::ChunkKey>(&k);
                if (chunk == nullptr) return fail(Error::invalid_data("expected raw data key in chunk B-tree"));
                // A key can carry more offsets than the dataset has dimensions, and the surplus is
                // dropped: with rank 2, offsets 4, 8, 0 become 4, 8. Taking the minimum means that
                // a shorter list is never padded with zeros.
                chunk->offsets.resize(std::min(chunk->offsets.size(), rank));
                list.push_back({std::move(chunk->offsets), address, chunk->chunk_size, chunk->filter_mask});
            }
        } else if (const auto* single = std::get_if<messages::layout::SingleChunk>(&*indexing)) {
            // With a single chunk there is no index to walk: the index address is the address of
            // the chunk itself, and its offsets are zero in every dimension. The bounds are not
            // consulted.
            list.push_back(
                {std::vector<std::uint64_t>(rank, 0), index_address, single->filtered_size, single->filter_mask});
        } else if (std::holds_alternative<messages::layout::Implicit>(*indexing)) {
            list = VORLANT_TRY(chunk_index::collect_implicit_chunk_entries(
                index_address, request.dataset_dims, max_dims, dims, request.element_size, l, bounds));
        } else if (std::holds_alternative<messages::layout::FixedArray>(*indexing)) {
            list = VORLANT_TRY(fixed_array::collect_fixed_array_chunk_entries_storage(
                storage, index_address, o, l, request.dataset_dims, max_dims, dims, bounds));
        } else if (std::holds_alternative<messages::layout::ExtensibleArray>(*indexing)) {
            list = VORLANT_TRY(extensible_array::collect_extensible_array_chunk_entries_storage(
                storage, index_address, o, l, request.dataset_dims, max_dims, dims, bounds));
        } else {
            // Every indexing kind not tested above ends up here and is read as a version 2 B-tree,
            // so a new kind needs its own branch before this one.
            list =
                VORLANT_TRY(chunk_index::collect_v2_chunk_entries_storage(storage, index_address, o, l, dims, bounds));
        }
        auto shared = std::make_shared<const ChunkList>(list);
        if (!bounds) {
            chunk_entries->offer(std::move(shared));
        } else {
            // The lock is taken a second time just for the insertion. The key was filled in on the
            // lookup path with bounds, so it is valid whenever this branch runs.
            std::lock_guard lock(chunk_entry_cache->mutex);
            chunk_entry_cache->map.put(std::move(key), std::move(shared));
        }
        return list;
    });
}

// Returns the decoded bytes of one chunk and lets concurrent readers share the work. A claim on
// the key ends in one of three ways: the chunk is cached, another thread is loading it, or this
// call has to load it.
Result<cache::ChunkBytes> Dataset::load_chunk_data(const chunk_index::ChunkEntry& entry, std::uint64_t dataset_address,
                                                   std::span<const std::uint64_t> chunk_shape,
                                                   std::size_t element_size) const {
    return guarded([&]() -> Result<cache::ChunkBytes> {
        const cache::ChunkKey key(dataset_address, entry.offsets);
        for (;;) {
            auto claim = chunk_cache->claim(key);
            if (claim.cached) return std::move(claim.cached);
            if (claim.wait_for) {
                cache::ChunkCache::wait(claim.wait_for);
                // Waking up does not prove that the chunk is there, since the other load may have
                // failed. The claim is therefore repeated, and this thread may become the loader
                // itself.
                continue;
            }
            // The guard has to stand before the first step that can fail. Each early return below
            // would otherwise leave the load registered and its waiters asleep.
            const LoadFinisher finisher(*chunk_cache, key, claim.load);
            // The decoded size every chunk has; the stored size of an
            // unfiltered chunk whose entry records none.
            const std::uint64_t elements = VORLANT_TRY(checked_product_usize(chunk_shape, "chunk element count"));
            const std::uint64_t nominal = VORLANT_TRY(checked_read_size(elements, element_size, "chunk byte size"));
            // For a chunk of 4 by 5 elements of 8 bytes, the nominal size is 160 bytes. An entry
            // with size 0 reads those 160 bytes, and any other entry reads the size it records.
            const std::uint64_t stored = entry.size != 0 ? entry.size : nominal;
            const auto bytes = VORLANT_TRY(context->storage->read_range(entry.address, stored));
            std::vector<std::uint8_t> decoded;
            // The pipeline runs only if it has at least one filter and the chunk is not an edge
            // chunk stored without filters. The entry's filter mask is passed along with the
            // filter list.
            if (filter_pipeline && !filter_pipeline->filters.empty() && !unfiltered_edge(*this, entry, chunk_shape)) {
                decoded =
                    VORLANT_TRY(filters::apply_pipeline(bytes.deref(), filter_pipeline->filters, entry.filter_mask,
                                                        element_size, filter_registry.get(), nominal));
            } else {
                // The cache takes ownership of a vector, so the bytes read from storage are copied
                // into one. Its length is the number of bytes read, and the copy overwrites all of
                // it.
                decoded = heddle::detail::take_buffer(bytes.deref().size());
                std::copy(bytes.deref().begin(), bytes.deref().end(), decoded.begin());
            }
            return chunk_cache->insert(key, std::move(decoded));
        }
    });
}

// Produces the starting content of a result: the fill value repeated from the first byte, or zeros
// if there is no fill value or it is empty.
std::vector<std::uint8_t> Dataset::make_output_buffer(std::size_t size) const {
    auto out = heddle::detail::zeroed_vector<std::uint8_t>(size);
    if (!fill_value || fill_value->empty()) return out;
    const std::size_t unit = fill_value->size();
    // Only whole fill values are written. With a size of 10 and a unit of 4, 8 bytes are filled
    // and the last 2 stay zero; a fill value longer than the buffer leaves it all zero.
    const std::size_t whole = size / unit * unit;
    if (whole == 0) return out;
    std::memcpy(out.data(), fill_value->data(), unit);
    // Doubling copies: the filled prefix is copied after itself.
    for (std::size_t done = unit; done < whole;) {
        // The length never exceeds the filled prefix, so source and destination cannot overlap, as
        // memcpy requires. With a unit of 4 and 28 bytes to fill, the prefix grows from 4 to 8, 16
        // and 28.
        const std::size_t n = std::min(done, whole - done);
        std::memcpy(out.data() + done, out.data(), n);
        done += n;
    }
    return out;
}

// Turns stored bytes into an array of T. The bulk decoder is tried first; when it gives no result,
// the elements are decoded one by one, which also copes with input shorter than the count asks
// for.
template <ElementType T>
Result<NdArray<T>> Dataset::decode_buffer_with_shape(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                                     std::span<const std::uint64_t> shape) const {
    return guarded([&]() -> Result<NdArray<T>> {
        // Called only for its check: the size of the typed result is validated before anything is
        // reserved for it.
        VORLANT_TRY(checked_read_size(count, sizeof(T), "typed result size in bytes"));
        std::vector<T> values;
        if (auto bulk = datatype_api::H5Type<T>::decode_vec(bytes, datatype, count)) {
            values = std::move(*bulk);
        } else {
            // A datatype T does not take fails at the first element, whatever
            // the bytes; past this test an element is sizeof(T) bytes.
            if (count > 0) {
                if (auto mismatch = detail::type_mismatch<T>(datatype)) return fail(std::move(*mismatch));
            }
            const std::uint64_t e = datatype_api::dtype_element_size(datatype);
            values.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t start = VORLANT_TRY(checked_mul_usize(i, e, "decoded element byte offset"));
                const std::uint64_t end = VORLANT_TRY(checked_mul_usize(i + 1, e, "decoded element end offset"));
                // With 10 bytes, elements of 4 bytes and a count of 3, elements 0 and 1 decode
                // straight from the input. Element 2 would end at 12, so it takes bytes 8 and 9
                // followed by two zero bytes.
                if (end <= bytes.size()) {
                    values.push_back(
                        VORLANT_TRY(datatype_api::H5Type<T>::from_bytes(bytes.subspan(start, e), datatype)));
                    continue;
                }
                // A short or missing last part decodes as zero bytes.
                std::vector<std::uint8_t> element(e, 0);
                // The element's end lies beyond the input here, so fewer than e bytes remain and
                // the copy fits. The test on start also prevents the subtraction from wrapping
                // when the element lies wholly past the input.
                if (start < bytes.size()) std::memcpy(element.data(), bytes.data() + start, bytes.size() - start);
                values.push_back(VORLANT_TRY(datatype_api::H5Type<T>::from_bytes(element, datatype)));
            }
        }
        auto array = NdArray<T>::from_shape_vec({shape.begin(), shape.end()}, std::move(values));
        if (!array) return fail(Error::invalid_data(fmt::format("array shape error: {}", array.error().text)));
        return std::move(*array);
    });
}

// Fill arrays take the same path as stored data: the fill value is laid out as raw bytes in the
// dataset's datatype and then decoded to T, so both convert alike.
template <ElementType T>
Result<NdArray<T>> Dataset::make_fill_array_from_shape(std::uint64_t count,
                                                       std::span<const std::uint64_t> shape) const {
    return guarded([&]() -> Result<NdArray<T>> {
        // With a count of 0 nothing is decoded, so an empty result is allowed even for a datatype
        // that T does not match.
        if (count > 0) {
            if (auto mismatch = detail::type_mismatch<T>(datatype)) return fail(std::move(*mismatch));
        }
        const std::uint64_t e = datatype_api::dtype_element_size(datatype);
        const std::uint64_t total = VORLANT_TRY(checked_read_size(count, e, "fill result size in bytes"));
        const auto buffer = make_output_buffer(total);
        return decode_buffer_with_shape<T>(buffer, count, shape);
    });
}

template <ElementType T>
Result<NdArray<T>> Dataset::decode_raw_data(std::span<const std::uint8_t> bytes) const {
    const std::uint64_t count = VORLANT_TRY(element_count(dataspace));
    return decode_buffer_with_shape<T>(bytes, count, dataspace.dims);
}

template <ElementType T>
Result<NdArray<T>> Dataset::make_fill_array() const {
    const std::uint64_t count = VORLANT_TRY(element_count(dataspace));
    return make_fill_array_from_shape<T>(count, dataspace.dims);
}

namespace {

// Reads all chunks into one flat row-major buffer. The number of listed chunks decides how that
// buffer starts and whether the raw data cache is used; the datatype decides whether the bytes go
// straight into the values of T.
template <ElementType T>
Result<NdArray<T>> read_chunked(const Dataset& d, const messages::layout::Chunked& chunked) {
    const std::uint8_t o = d.context->offset_size();
    // Without an index address there is no chunk to look up, so the whole result consists of the
    // fill value.
    if (io::is_undefined_address(chunked.index_address, o)) return d.make_fill_array<T>();
    const auto& dims = d.dataspace.dims;
    const std::uint64_t es = datatype_api::dtype_element_size(d.datatype);
    const auto chunk = VORLANT_TRY(detail::chunk_extents(chunked, dims.size()));
    const auto dataset_strides = VORLANT_TRY(row_major_strides(dims, "dataset stride"));
    const auto chunk_strides = VORLANT_TRY(row_major_strides(chunk, "chunk stride"));
    const std::uint64_t count = VORLANT_TRY(element_count(d.dataspace));
    const std::uint64_t byte_size = VORLANT_TRY(checked_read_size(count, es, "dataset size in bytes"));
    // Leaving out the bounds asks for the full chunk list, which is the one kept in the dataset's
    // single-slot cache.
    const ChunkListRequest request{dims, dims.size(), static_cast<std::size_t>(es), std::nullopt};
    const auto entries =
        VORLANT_TRY(d.collect_chunk_entries(chunked.index_address, chunked.dims, chunked.indexing, request));
    const std::uint64_t full = VORLANT_TRY(full_dataset_chunk_count(dims, chunk));
    // Shared by the three routes below, which differ only in the buffer they pass. The first chunk
    // that fails to load ends the copying with its error.
    auto place = [&](std::span<std::uint8_t> out, std::size_t element_size) -> Result<void> {
        for (const auto& entry : entries) {
            const auto bytes = VORLANT_TRY(d.load_chunk_data(entry, chunked.index_address, chunk, element_size));
            copy_chunk_to_flat_with_strides(*bytes, out,
                                            {entry.offsets, chunk, dims, dataset_strides, chunk_strides, element_size});
        }
        return {};
    };
    if (entries.size() != full) {
        // Some chunks were never written: their region keeps the fill value.
        auto buffer = d.make_output_buffer(byte_size);
        VORLANT_TRY(place(buffer, es));
        return d.decode_raw_data<T>(buffer);
    }
    const bool cacheable = byte_size <= RAW_DATA_CACHE_LIMIT;
    if (cacheable) {
        // The cache holds bytes in the dataset's own datatype, not values of T, so a read with
        // another element type can decode the same entry.
        if (const auto cached = d.raw_data_cache->get()) return d.decode_raw_data<T>(*cached);
    }
    // When T matches the stored form, the chunks are copied directly into the memory of the
    // values, which saves a second buffer and the decoding pass.
    if (detail::is_native<T>(d.datatype, es)) {
        VORLANT_TRY(checked_read_size(count, sizeof(T), "typed dataset size in bytes"));
        auto values = heddle::detail::zeroed_vector<T>(count);
        const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(values.data()), count * sizeof(T));
        VORLANT_TRY(place(out, sizeof(T)));
        if (cacheable) {
            // The bytes are copied for the cache while the span still refers to the values, before
            // these are moved into the array.
            d.raw_data_cache->offer(std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.end()));
        }
        auto array = NdArray<T>::from_shape_vec({dims.begin(), dims.end()}, std::move(values));
        if (!array) return fail(Error::invalid_data(fmt::format("array shape error: {}", array.error().text)));
        return std::move(*array);
    }
    // Zeros are enough as a start here, because the chunk count has shown that the list is
    // complete and no region needs the fill value.
    auto buffer = heddle::detail::zeroed_vector<std::uint8_t>(byte_size);
    VORLANT_TRY(place(buffer, es));
    if (cacheable) d.raw_data_cache->offer(std::make_shared<const std::vector<std::uint8_t>>(buffer));
    return d.decode_raw_data<T>(buffer);
}

// Picks the route by layout: compact data is already in memory, contiguous data is one storage
// read, and everything else is treated as chunked.
template <ElementType T>
Result<NdArray<T>> read_whole(const Dataset& d) {
    // A datatype T cannot take is refused before any storage is read (a read
    // that decodes no element reports nothing).
    const std::uint64_t count = VORLANT_TRY(element_count(d.dataspace));
    if (count > 0) {
        if (auto mismatch = detail::type_mismatch<T>(d.datatype)) return fail(std::move(*mismatch));
    }
    VORLANT_TRY(d.check_raw_data_here());
    if (const auto* compact = std::get_if<messages::layout::Compact>(&d.layout)) {
        return d.decode_raw_data<T>(compact->data);
    }
    if (const auto* contiguous = std::get_if<messages::layout::Contiguous>(&d.layout)) {
        // A block of size 0 or without an address has no stored bytes to read, so the dataset
        // reads as its fill value.
        if (contiguous->size == 0 || io::is_undefined_address(contiguous->address, d.context->offset_size())) {
            return d.make_fill_array<T>();
        }
        const auto bytes = VORLANT_TRY(d.context->storage->read_range(contiguous->address, contiguous->size));
        return d.decode_raw_data<T>(bytes.deref());
    }
    return read_chunked<T>(d, std::get<messages::layout::Chunked>(d.layout));
}

}  // namespace

// Public entry for reading the whole dataset. An error from any route gets the dataset's name as
// context here, so the helpers below need not add it.
template <ElementType T>
Result<NdArray<T>> Dataset::read_array() const {
    auto result = guarded([&] { return read_whole<T>(*this); });
    if (!result) return fail(Error::with_context(std::move(result).error(), name));
    return result;
}

// The template bodies live in this source file, so other files can link only to the element types
// instantiated here. A further public template member needs its own line in this list.
#define HEDDLE_INSTANTIATE(T)                                                                                         \
    template Result<NdArray<T>> Dataset::read_array<T>() const;                                                       \
    template Result<NdArray<T>> Dataset::decode_raw_data<T>(std::span<const std::uint8_t>) const;                     \
    template Result<NdArray<T>> Dataset::make_fill_array<T>() const;                                                  \
    template Result<NdArray<T>> Dataset::decode_buffer_with_shape<T>(std::span<const std::uint8_t>, std::uint64_t,    \
                                                                     std::span<const std::uint64_t>) const;           \
    template Result<NdArray<T>> Dataset::make_fill_array_from_shape<T>(std::uint64_t, std::span<const std::uint64_t>) \
        const;
HEDDLE_FOR_EACH_ELEMENT_TYPE(HEDDLE_INSTANTIATE)
#undef HEDDLE_INSTANTIATE

}  // namespace heddle::dataset
