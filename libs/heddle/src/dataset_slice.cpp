// Reading a rectangular selection of a dataset into a typed array: the
// compact route (decode, then pick), the contiguous route (one storage read:
// the selection's byte run, or the whole block), and the chunked route (only
// the chunks of the selection's box, through the chunk cache).

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "guard.hpp"
#include "heddle/dataset.hpp"
#include "read_support.hpp"

namespace heddle::dataset {

using vorlant_base::fail;

namespace {

using detail::mul_add;

// Comparing with the space left after the position avoids the sum of position and length, which
// could overflow. Position 8 with length 4 in 10 bytes fails, as 4 is more than 2. A missing
// position, the mark of an earlier overflow, is never inside.
bool inside(std::optional<std::uint64_t> at, std::uint64_t len, std::size_t size) {
    return at && *at <= size && len <= size - *at;
}

// Copies the overlap of one chunk (or the whole contiguous block) into the
// result, one run along the last dimension at a time. Runs that do not lie
// wholly inside the source bytes and the destination are skipped.
Result<void> row_copy(const ChunkOverlapPlan& plan, std::span<const std::uint64_t> source_strides,
                      std::span<const std::uint64_t> result_strides, std::uint64_t unit,
                      std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
    // An empty plan has to leave here, because the loop below copies a run before it tests any
    // counter.
    if (plan.empty()) return {};
    const std::size_t n = plan.extents.size();
    const std::uint64_t row_bytes =
        VORLANT_TRY(checked_mul_usize(plan.extents[n - 1], unit, "unit-stride slice row bytes"));
    // Both origins are flat positions counted in elements; run turns them into bytes. In a chunk
    // of 4 by 5 with strides 5 and 1, an overlap that starts at row 2, column 3 has origin 13.
    std::uint64_t chunk_origin = 0;
    std::uint64_t result_origin = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t cp =
            VORLANT_TRY(checked_mul_usize(plan.chunk_origin[d], source_strides[d], "chunk overlap origin"));
        const std::uint64_t rp =
            VORLANT_TRY(checked_mul_usize(plan.result_origin[d], result_strides[d], "slice result origin"));
        chunk_origin = VORLANT_TRY(checked_add_usize(chunk_origin, cp, "chunk overlap origin"));
        result_origin = VORLANT_TRY(checked_add_usize(result_origin, rp, "slice result origin"));
    }
    // An overflow in either position arrives as an empty optional and makes the run a skip, not an
    // error. Testing for zero bytes keeps memcpy from being called with nothing to copy.
    auto run = [&](std::optional<std::uint64_t> from, std::optional<std::uint64_t> to) {
        const auto s = from ? mul_add(*from, unit, 0) : std::nullopt;
        const auto t = to ? mul_add(*to, unit, 0) : std::nullopt;
        if (inside(s, row_bytes, source.size()) && inside(t, row_bytes, destination.size()) && row_bytes != 0) {
            std::memcpy(destination.data() + *t, source.data() + *s, row_bytes);
        }
    };
    // In one dimension the whole overlap is a single run, so no counters are needed.
    if (n == 1) {
        run(chunk_origin, result_origin);
        return {};
    }
    // The product itself is not used. The call reports an error if the number of runs overflows,
    // before the loop starts.
    VORLANT_TRY(checked_product_usize(std::span(plan.extents).first(n - 1), "unit-stride slice row count"));
    // One counter for each dimension except the last, which the runs cover themselves.
    std::vector<std::uint64_t> c(n - 1, 0);
    for (;;) {
        // Each run's position is worked out afresh from the origins and the counters, so a
        // position that overflows affects only its own run.
        std::optional<std::uint64_t> from = chunk_origin;
        std::optional<std::uint64_t> to = result_origin;
        for (std::size_t d = 0; d + 1 < n; ++d) {
            if (from) from = mul_add(source_strides[d], c[d], *from);
            if (to) to = mul_add(result_strides[d], c[d], *to);
        }
        run(from, to);
        // The counters advance like an odometer, the rightmost one fastest. With extents 2, 3 and
        // 4 they pass through 2 times 3 settings, so six runs of 4 elements are copied. The walk
        // ends when the leftmost counter wraps.
        std::size_t d = n - 1;
        for (;;) {
            if (d == 0) return {};
            --d;
            if (++c[d] < plan.extents[d]) break;
            c[d] = 0;
        }
    }
}

// Copies the selected elements of one chunk (or of the whole contiguous
// block, a chunk at the origin with the dataset's extents) one element at a
// time, for selections with a step above 1. Cannot fail.
void element_gather(std::span<const std::uint64_t> chunk_offsets, std::span<const std::uint64_t> chunk_dims,
                    std::span<const std::uint64_t> dataset_dims, const ResolvedSelection& selection,
                    std::span<const std::uint64_t> chunk_strides, std::span<const std::uint64_t> result_strides,
                    std::uint64_t unit, std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
    const std::size_t n = dataset_dims.size();
    // Offsets or chunk extents with fewer entries than the dataset has dimensions cannot be
    // matched to it, so nothing is copied.
    if (chunk_offsets.size() < n || chunk_dims.size() < n) return;
    // Per dimension: (index inside the chunk, index inside the result).
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> lists(n);
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t c = chunk_offsets[d];
        const auto& r = selection.dims[d];
        // The end of the chunk is capped at the largest value if the sum would overflow. It only
        // serves as an upper bound, so the cap loses nothing.
        const std::uint64_t reach = c > UINT64_MAX - chunk_dims[d] ? UINT64_MAX : c + chunk_dims[d];
        const std::uint64_t bound = std::min({r.end, reach, dataset_dims[d]});
        std::uint64_t p = r.start;
        if (c > r.start) {
            const std::uint64_t gap = c - r.start;
            // Rounds the gap up to whole steps to find the first selected position in or after the
            // chunk. With start 3, step 4 and a chunk at 10, the gap of 7 becomes 2 steps and
            // gives position 11.
            const auto next = mul_add(gap / r.step + (gap % r.step != 0 ? 1 : 0), r.step, r.start);
            if (!next) return;
            p = *next;
        }
        while (p < bound) {
            // Continuing that example with a chunk extent of 10 and a selection end of 20,
            // positions 11, 15 and 19 are stored as the pairs (1, 2), (5, 3) and (9, 4).
            lists[d].emplace_back(p - c, (p - r.start) / r.step);
            // Without this test the addition could wrap round to a small position, and the loop
            // would go on from there.
            if (p > UINT64_MAX - r.step) break;
            p += r.step;
        }
        // If one dimension selects nothing in this chunk, no element of the chunk is selected. The
        // walk below also relies on every list having a first entry.
        if (lists[d].empty()) return;
    }
    // Walks all combinations of the lists, the last dimension fastest. With no dimensions at all,
    // the loop copies the one element at position 0 and stops.
    std::vector<std::size_t> at(n, 0);
    for (;;) {
        std::optional<std::uint64_t> from = 0;
        std::optional<std::uint64_t> to = 0;
        for (std::size_t d = 0; d < n; ++d) {
            if (from) from = mul_add(chunk_strides[d], lists[d][at[d]].first, *from);
            if (to) to = mul_add(result_strides[d], lists[d][at[d]].second, *to);
        }
        const auto s = from ? mul_add(*from, unit, 0) : std::nullopt;
        const auto t = to ? mul_add(*to, unit, 0) : std::nullopt;
        // An element outside the source or the destination is passed over, so the destination
        // keeps what it held before, such as the fill value.
        if (inside(s, unit, source.size()) && inside(t, unit, destination.size())) {
            std::memcpy(destination.data() + *t, source.data() + *s, unit);
        }
        std::size_t d = n;
        for (;;) {
            if (d == 0) return;
            --d;
            if (++at[d] < lists[d].size()) break;
            at[d] = 0;
        }
    }
}

// The row-major strides of the collapsed result dims, labelled "result
// stride".
Result<std::vector<std::uint64_t>> result_strides_of(const ResolvedSelection& r) {
    // The copy routines index these strides by dataset dimension, so the collapsed dims are used
    // here; the selection's result_shape serves only to shape the finished array.
    const auto collapsed = r.result_dims_with_collapsed();
    return row_major_strides(collapsed, "result stride");
}

// Chooses between copying whole runs and gathering single elements. A selection without dimensions
// counts as having unit steps.
bool unit_steps(const ResolvedSelection& r) {
    return std::all_of(r.dims.begin(), r.dims.end(), [](const ResolvedDim& d) { return d.step == 1; });
}

template <ElementType T>
Result<NdArray<T>> typed_result(std::vector<T> values, std::span<const std::uint64_t> shape, std::string_view what) {
    auto array = NdArray<T>::from_shape_vec({shape.begin(), shape.end()}, std::move(values));
    if (!array) return fail(Error::invalid_data(fmt::format("{}: {}", what, array.error().text)));
    return std::move(*array);
}

// A view of the vector's own memory, so it must not be used after the vector is moved or resized.
// The callers finish copying through it before they hand the values to typed_result.
std::span<std::uint8_t> bytes_of(auto& values) {
    return {reinterpret_cast<std::uint8_t*>(values.data()), values.size() * sizeof(values[0])};
}

// Settles the cases that need no storage first, then tries to read just the selection's byte run,
// and only failing that reads the whole block and copies the selected parts out of it.
template <ElementType T>
Result<NdArray<T>> contiguous_slice(const Dataset& d, const messages::layout::Contiguous& layout,
                                    const ResolvedSelection& r) {
    // An empty selection returns before the datatype test, so it yields an empty array of the
    // right shape for any T.
    if (r.total == 0) return d.make_fill_array_from_shape<T>(0, r.result_shape);
    if (auto mismatch = detail::type_mismatch<T>(d.datatype)) return fail(std::move(*mismatch));
    if (layout.size == 0 || io::is_undefined_address(layout.address, d.context->offset_size())) {
        return d.make_fill_array_from_shape<T>(r.total, r.result_shape);
    }
    const auto& dims = d.dataspace.dims;
    const std::uint64_t e = datatype_api::dtype_element_size(d.datatype);
    const std::uint64_t result_bytes =
        VORLANT_TRY(checked_read_size(r.total, e, "contiguous slice result size in bytes"));
    const auto strides = VORLANT_TRY(row_major_strides(dims, "contiguous dataset stride"));
    // The range is relative to the start of the block. In a dataset of 10 by 4 elements of 8
    // bytes, rows 2 to 4 form one run of 96 bytes at offset 64.
    const auto range = VORLANT_TRY(contiguous_unit_stride_byte_range(dims, strides, r, e, layout.size));
    if (range) {
        const auto [offset, length] = *range;
        // Tested by subtraction, so the overflow is found before the address is formed.
        if (layout.address > UINT64_MAX - offset) {
            return fail(Error::invalid_data(
                fmt::format("contiguous selection address {} + {} overflows", layout.address, offset)));
        }
        const auto bytes = VORLANT_TRY(d.context->storage->read_range(layout.address + offset, length));
        return d.decode_buffer_with_shape<T>(bytes.deref(), r.total, r.result_shape);
    }
    const auto block_buffer = VORLANT_TRY(d.context->storage->read_range(layout.address, layout.size));
    // The view refers to memory reached through block_buffer, which therefore stays a named
    // variable until the copying is done.
    const auto block = block_buffer.deref();
    const auto result_strides = VORLANT_TRY(result_strides_of(r));
    if (unit_steps(r)) {
        const std::vector<std::uint64_t> origin(dims.size(), 0);
        // The block is treated as a single chunk at the origin whose extents are those of the
        // dataset, so the chunk copy routines serve here as well.
        const auto plan = unit_stride_chunk_overlap_plan(origin, dims, dims, r);
        // When T matches the stored form, the runs land directly in the values and no decoding
        // follows.
        if (detail::is_native<T>(d.datatype, e)) {
            VORLANT_TRY(checked_read_size(r.total, sizeof(T), "typed contiguous slice size in bytes"));
            auto values = heddle::detail::zeroed_vector<T>(r.total);
            VORLANT_TRY(row_copy(plan, strides, result_strides, sizeof(T), block, bytes_of(values)));
            return typed_result<T>(std::move(values), r.result_shape, "contiguous slice shape error");
        }
        auto buffer = heddle::detail::zeroed_vector<std::uint8_t>(result_bytes);
        VORLANT_TRY(row_copy(plan, strides, result_strides, e, block, buffer));
        return d.decode_buffer_with_shape<T>(buffer, r.total, r.result_shape);
    }
    // Gathering starts from the fill value, so a selected element that lies past the end of a
    // short block keeps it.
    auto buffer = d.make_output_buffer(result_bytes);
    const std::vector<std::uint64_t> origin(dims.size(), 0);
    element_gather(origin, dims, dims, r, strides, result_strides, e, block, buffer);
    return d.decode_buffer_with_shape<T>(buffer, r.total, r.result_shape);
}

// Works out the box of chunks that the selection touches, lists and loads only those, and copies
// each chunk's share into the result. The element type and the completeness of the box decide
// which buffer is filled.
template <ElementType T>
Result<NdArray<T>> chunked_slice(const Dataset& d, const messages::layout::Chunked& chunked,
                                 const ResolvedSelection& r) {
    if (r.total == 0) return d.make_fill_array_from_shape<T>(0, r.result_shape);
    if (auto mismatch = detail::type_mismatch<T>(d.datatype)) return fail(std::move(*mismatch));
    if (io::is_undefined_address(chunked.index_address, d.context->offset_size())) {
        return d.make_fill_array_from_shape<T>(r.total, r.result_shape);
    }
    const auto& dims = d.dataspace.dims;
    const std::size_t rank = dims.size();
    const std::uint64_t e = datatype_api::dtype_element_size(d.datatype);
    const auto chunk = VORLANT_TRY(detail::chunk_extents(chunked, rank));
    ChunkBounds bounds;
    bounds.first_chunk.reserve(rank);
    bounds.last_chunk.reserve(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // Every count is at least 1 here, so end - 1 is a selected position
        // or lies after one.
        bounds.first_chunk.push_back(r.dims[k].start / chunk[k]);
        // The last chunk is inclusive. With chunks of 4 and positions 5 up to but not including
        // 12, the box runs from chunk 1 to chunk 2; dividing 12 itself would add chunk 3, which
        // holds none of the selection.
        bounds.last_chunk.push_back((r.dims[k].end - 1) / chunk[k]);
    }
    // The result's size is checked before the chunk list is made: a box of a
    // huge dataset is as many positions as the result is elements.
    const std::uint64_t slice_bytes = VORLANT_TRY(checked_read_size(r.total, e, "slice result size in bytes"));
    const ChunkListRequest request{dims, rank, static_cast<std::size_t>(e), bounds};
    const auto entries =
        VORLANT_TRY(d.collect_chunk_entries(chunked.index_address, chunked.dims, chunked.indexing, request));
    const auto result_strides = VORLANT_TRY(result_strides_of(r));
    const auto chunk_strides = VORLANT_TRY(row_major_strides(chunk, "chunk stride"));
    const bool unit = unit_steps(r);
    bool complete = false;
    // A box of chunks 1 to 2 by 0 to 2 is complete with six entries. For larger steps the flag
    // stays false, and the result is built on a buffer of fill values.
    if (unit) complete = entries.size() == VORLANT_TRY(expected_chunk_count(bounds.first_chunk, bounds.last_chunk));

    auto copy = [&](const chunk_index::ChunkEntry& entry, std::span<const std::uint8_t> bytes,
                    std::span<std::uint8_t> out, std::uint64_t unit_size) -> Result<void> {
        // Without dimensions there is no overlap to plan: the single element is copied, limited to
        // the shorter of the two buffers.
        if (rank == 0) {
            const std::size_t n = std::min<std::size_t>({unit_size, bytes.size(), out.size()});
            if (n != 0) std::memcpy(out.data(), bytes.data(), n);
            return {};
        }
        if (unit) {
            // The plan is made per chunk, since each chunk overlaps the selection at a different
            // place in itself and in the result.
            const auto plan = unit_stride_chunk_overlap_plan(entry.offsets, chunk, dims, r);
            return row_copy(plan, chunk_strides, result_strides, unit_size, bytes, out);
        }
        element_gather(entry.offsets, chunk, dims, r, chunk_strides, result_strides, unit_size, bytes, out);
        return {};
    };
    // Chunks come through the chunk cache one after another, and the first error ends the loop.
    // The result's buffer is then given up, so no partly filled array is returned.
    auto load_all = [&](std::span<std::uint8_t> out, std::uint64_t unit_size) -> Result<void> {
        for (const auto& entry : entries) {
            const auto bytes = VORLANT_TRY(d.load_chunk_data(entry, chunked.index_address, chunk, unit_size));
            VORLANT_TRY(copy(entry, *bytes, out, unit_size));
        }
        return {};
    };

    // Both conditions are needed: the values start as zeros, so a missing chunk would leave zeros
    // where the fill value belongs.
    if (complete && detail::is_native<T>(d.datatype, e)) {
        VORLANT_TRY(checked_read_size(r.total, sizeof(T), "typed slice result size in bytes"));
        auto values = heddle::detail::zeroed_vector<T>(r.total);
        VORLANT_TRY(load_all(bytes_of(values), sizeof(T)));
        return typed_result<T>(std::move(values), r.result_shape, "array shape error");
    }
    // A buffer that every chunk of the box covers starts at zero; otherwise
    // it starts as the fill value, which the absent chunks keep.
    std::vector<std::uint8_t> buffer =
        complete ? heddle::detail::zeroed_vector<std::uint8_t>(slice_bytes) : d.make_output_buffer(slice_bytes);
    VORLANT_TRY(load_all(buffer, e));
    return d.decode_buffer_with_shape<T>(buffer, r.total, r.result_shape);
}

template <ElementType T>
Result<NdArray<T>> read_slice_inner(const Dataset& d, const Selection& selection) {
    // The selection is resolved against the extents before the layout is looked at, so an invalid
    // selection is reported first, whatever the layout.
    const auto resolved = VORLANT_TRY(normalize_selection(selection, d.dataspace.dims));
    VORLANT_TRY(d.check_raw_data_here());
    if (const auto* compact = std::get_if<messages::layout::Compact>(&d.layout)) {
        // Compact data is decoded as a whole and the selection picked from the array. That helper
        // takes the selection as the caller gave it and resolves it again.
        const auto decoded = VORLANT_TRY(d.decode_raw_data<T>(compact->data));
        return select_from_decoded_array<T>(decoded, selection, d.dataspace.dims);
    }
    if (const auto* contiguous = std::get_if<messages::layout::Contiguous>(&d.layout)) {
        return contiguous_slice<T>(d, *contiguous, resolved);
    }
    return chunked_slice<T>(d, std::get<messages::layout::Chunked>(d.layout), resolved);
}

}  // namespace

// Picks elements from an array that is already decoded, visiting the selection in row-major order
// so that the values can simply be appended.
template <ElementType T>
Result<NdArray<T>> select_from_decoded_array(const NdArray<T>& decoded, const Selection& selection,
                                             std::span<const std::uint64_t> dims) {
    return guarded([&]() -> Result<NdArray<T>> {
        // Resolving again repeats the selection's checks (they cannot fail
        // after the read resolved it) and gives the counts.
        const auto r = VORLANT_TRY(normalize_selection(selection, dims));
        // The strides come from the decoded array but the positions from dims, and the values are
        // indexed without a bounds check, so the two shapes have to agree.
        if (!std::equal(decoded.shape().begin(), decoded.shape().end(), dims.begin(), dims.end())) {
            return fail(Error::invalid_data("decoded array does not have the dataset's shape"));
        }
        const auto strides = decoded.strides();
        std::vector<T> values;
        values.reserve(r.total);
        const std::size_t n = dims.size();
        std::vector<std::uint64_t> counter(n, 0);  // per dimension; Index dimensions stay 0
        for (std::uint64_t k = 0; k < r.total; ++k) {
            std::uint64_t flat = 0;
            for (std::size_t d = 0; d < n; ++d) {
                const std::uint64_t step =
                    VORLANT_TRY(checked_mul_usize(counter[d], r.dims[d].step, "slice source index offset"));
                // With start 2, step 3 and a count of 4, the counter values 0 to 3 give the source
                // positions 2, 5, 8 and 11.
                const std::uint64_t index = VORLANT_TRY(checked_add_usize(r.dims[d].start, step, "slice source index"));
                flat += index * strides[d];
            }
            values.push_back(decoded.values()[flat]);
            // Raises the last dimension's counter first and carries to the left when a counter
            // reaches its count, which matches the order in which the result is laid out.
            for (std::size_t d = n; d > 0; --d) {
                if (++counter[d - 1] < r.dims[d - 1].count) break;
                counter[d - 1] = 0;
            }
        }
        return typed_result<T>(std::move(values), r.result_shape, "slice shape error");
    });
}

template <ElementType T>
Result<NdArray<T>> Dataset::read_slice(const Selection& selection) const {
    return guarded([&] { return read_slice_inner<T>(*this, selection); });
}

// Lists what has to be instantiated for each element type. The free function is included because
// its body, too, is defined only in this source file.
#define HEDDLE_INSTANTIATE(T)                                                                     \
    template Result<NdArray<T>> Dataset::read_slice<T>(const Selection&) const;                   \
    template Result<NdArray<T>> select_from_decoded_array<T>(const NdArray<T>&, const Selection&, \
                                                             std::span<const std::uint64_t>);
HEDDLE_FOR_EACH_ELEMENT_TYPE(HEDDLE_INSTANTIATE)
#undef HEDDLE_INSTANTIATE

}  // namespace heddle::dataset
