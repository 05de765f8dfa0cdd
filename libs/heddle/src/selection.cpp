/*
 * Turns a selection, one index or slice per dimension, into checked numbers, and copies decoded
 * chunks into a flat row-major image. Selections go through normalize_selection first: the chunk
 * overlap plan and the contiguous byte range work from the ResolvedSelection it returns and do not
 * repeat its bounds checks. Strides and offsets count elements; the element size is multiplied in
 * last, when bytes are addressed. The checked helpers report overflow as an error carrying the
 * caller's label, while the copy routine has no error result and skips what does not fit.
 */
#include "heddle/selection.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "read_support.hpp"

namespace heddle::dataset {

using vorlant_base::fail;

// Has one entry per dataset dimension, so an Index appears as 1, while result_shape leaves it out:
// Index 2 with a Slice of 4 elements gives {1, 4} here and {4} there.
std::vector<std::uint64_t> ResolvedSelection::result_dims_with_collapsed() const {
    std::vector<std::uint64_t> out;
    out.reserve(dims.size());
    for (const auto& d : dims) out.push_back(d.count);
    return out;
}

Result<std::uint64_t> checked_add_usize(std::uint64_t a, std::uint64_t b, std::string_view label) {
    // Compares with the room left above b, because unsigned addition wraps silently.
    if (a > UINT64_MAX - b) return fail(Error::overflow(label));
    return a + b;
}

Result<std::uint64_t> checked_mul_usize(std::uint64_t a, std::uint64_t b, std::string_view label) {
    // The zero test guards the division. A product exceeds 64 bits exactly when b is above the
    // rounded-down quotient, so nothing has to be multiplied to find out.
    if (a != 0 && b > UINT64_MAX / a) return fail(Error::overflow(label));
    return a * b;
}

Result<std::uint64_t> checked_product_usize(std::span<const std::uint64_t> values, std::string_view label) {
    // Starting from 1 makes an empty list count as one element. The order of values matters for
    // errors: large factors ahead of a zero can still overflow, although the full product would be
    // 0.
    std::uint64_t p = 1;
    for (const auto v : values) p = VORLANT_TRY(checked_mul_usize(p, v, label));
    return p;
}

Result<std::vector<std::uint64_t>> row_major_strides(std::span<const std::uint64_t> shape, std::string_view label) {
    std::vector<std::uint64_t> strides(shape.size(), 1);
    // Works backwards from the last dimension, whose stride stays 1: shape {4, 3, 5} gives {15, 5,
    // 1}. The first extent is not multiplied in, so success here does not show that the total
    // element count fits.
    for (std::size_t k = shape.size(); k > 1; --k) {
        strides[k - 2] = VORLANT_TRY(checked_mul_usize(strides[k - 1], shape[k - 1], label));
    }
    return strides;
}

Result<std::uint64_t> expected_chunk_count(std::span<const std::uint64_t> first, std::span<const std::uint64_t> last) {
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < first.size() && d < last.size(); ++d) {
        // Callers pass first <= last; a reversed pair counts as one.
        const std::uint64_t span = last[d] >= first[d] ? last[d] - first[d] : 0;
        // Both ends are inclusive chunk indices: first {1, 0} and last {2, 3} cover 2 * 4 = 8
        // chunks. Adding the one is checked because the span may already be UINT64_MAX.
        const std::uint64_t count = VORLANT_TRY(checked_add_usize(span, 1, "selected chunk count"));
        n = VORLANT_TRY(checked_mul_usize(n, count, "selected chunk count"));
    }
    return n;
}

Result<std::uint64_t> full_dataset_chunk_count(std::span<const std::uint64_t> dataset_dims,
                                               std::span<const std::uint64_t> chunk_dims) {
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < dataset_dims.size() && d < chunk_dims.size(); ++d) {
        if (chunk_dims[d] == 0)
            return fail(Error::invalid_data(fmt::format("chunk extent of dimension {} is zero", d)));
        // Rounds up by testing the remainder, since adding chunk - 1 beforehand could overflow. An
        // extent of 10 in chunks of 4 gives 2 + 1 = 3, and an extent of 0 gives no chunks.
        const std::uint64_t g = dataset_dims[d] / chunk_dims[d] + (dataset_dims[d] % chunk_dims[d] != 0 ? 1 : 0);
        n = VORLANT_TRY(checked_mul_usize(n, g, "full dataset chunk count"));
    }
    return n;
}

Result<std::uint64_t> checked_read_size(std::uint64_t count, std::uint64_t element_size, std::string_view label) {
    // Overflow is ruled out first, so the limit is compared with the true byte count and not a
    // wrapped one.
    const std::uint64_t bytes = VORLANT_TRY(checked_mul_usize(count, element_size, label));
    if (bytes > kMaxReadBytes) {
        return fail(Error::invalid_data(
            fmt::format("{} of {} bytes exceeds the read limit of {} bytes", label, bytes, kMaxReadBytes)));
    }
    return bytes;
}

Result<ResolvedSelection> normalize_selection(const Selection& selection, std::span<const std::uint64_t> dims) {
    // The loop below indexes both lists with the same d, so their lengths must agree.
    if (selection.size() != dims.size()) {
        return fail(Error::invalid_data(
            fmt::format("slice has {} dimensions but dataset has {}", selection.size(), dims.size())));
    }
    ResolvedSelection out;
    out.dims.reserve(dims.size());
    for (std::size_t d = 0; d < dims.size(); ++d) {
        const std::uint64_t extent = dims[d];
        if (const auto* index = std::get_if<Index>(&selection[d])) {
            // Stricter than the slice test below: an index has to name an existing element. It
            // also means position + 1 cannot overflow.
            if (index->position >= extent) return fail(Error(Error::SliceOutOfBounds{d, index->position, extent}));
            // Kept as a range of one element, but not added to result_shape, so the dimension
            // disappears from the result. The total needs no update, as the factor would be 1.
            out.dims.push_back({index->position, index->position + 1, 1, 1});
            continue;
        }
        const auto& s = std::get<Slice>(selection[d]);
        if (s.step == 0) return fail(Error::invalid_data("slice step cannot be 0"));
        // A start equal to the extent is allowed and selects nothing; only a start beyond it is an
        // error. An end beyond the extent is cut back instead of refused.
        if (s.start > extent) return fail(Error(Error::SliceOutOfBounds{d, s.start, extent}));
        const std::uint64_t end = std::min(s.end, extent);
        const std::uint64_t span = end > s.start ? end - s.start : 0;
        // Rounds up because a last, incomplete step still picks its first element: 1..10 with step
        // 4 has a span of 9 and picks 1, 5 and 9, so 9 / 4 + 1 = 3.
        const std::uint64_t count = span / s.step + (span % s.step != 0 ? 1 : 0);
        out.dims.push_back({s.start, end, s.step, count});
        out.result_shape.push_back(count);
        out.total = VORLANT_TRY(checked_mul_usize(out.total, count, "slice result element count"));
    }
    return out;
}

// Intersects one chunk with the selection, dimension by dimension. For a chunk at 4 of size 4, an
// extent of 10 and a selection 2..7, low is 4 and high is 7: 3 elements, from 0 in the chunk to 2
// in the result. Steps are not looked at, so the plan suits only selections of step 1. An empty
// plan means nothing to copy; rank 0 and lists that are too short give one as well.
ChunkOverlapPlan unit_stride_chunk_overlap_plan(std::span<const std::uint64_t> chunk_offsets,
                                                std::span<const std::uint64_t> chunk_dims,
                                                std::span<const std::uint64_t> dataset_dims,
                                                const ResolvedSelection& selection) {
    ChunkOverlapPlan plan;
    const std::size_t n = dataset_dims.size();
    if (n == 0 || chunk_offsets.size() < n || chunk_dims.size() < n || selection.dims.size() < n) return plan;
    plan.extents.reserve(n);
    plan.chunk_origin.reserve(n);
    plan.result_origin.reserve(n);
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t offset = chunk_offsets[d];
        // Saturates so that a chunk near the top of the range does not wrap to an end below its
        // own offset.
        const std::uint64_t reach = offset > UINT64_MAX - chunk_dims[d] ? UINT64_MAX : offset + chunk_dims[d];
        // A chunk at the edge can reach past the dataset; the overhang is no part of the overlap.
        const std::uint64_t chunk_end = std::min(reach, dataset_dims[d]);
        const std::uint64_t low = std::max(selection.dims[d].start, offset);
        const std::uint64_t high = std::min(selection.dims[d].end, chunk_end);
        // Returns a new empty plan, so dimensions already pushed are not handed out as a partial
        // one.
        if (high <= low) return {};
        plan.extents.push_back(high - low);
        plan.chunk_origin.push_back(low - offset);
        plan.result_origin.push_back(low - selection.dims[d].start);
    }
    return plan;
}

// With strides {15, 5, 1}, coordinates {1, 2, 3} give 15 + 10 + 3 = 28. Coordinates inside a shape
// whose element count fits 64 bits cannot overflow the sum.
std::uint64_t linear_offset(std::span<const std::uint64_t> coordinates,
                            std::span<const std::uint64_t> strides) noexcept {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < coordinates.size() && i < strides.size(); ++i) at += coordinates[i] * strides[i];
    return at;
}

namespace {

using detail::mul_add;

// Copies `len` bytes when both ranges lie inside their buffers.
inline void copy_if_inside(std::span<const std::uint8_t> from, std::uint64_t source, std::span<std::uint8_t> to,
                           std::uint64_t target, std::uint64_t len) {
    // Subtracting only after the first comparison avoids computing source + len, which could wrap.
    // A range that does not fit is skipped, and the target keeps its bytes.
    if (source > from.size() || len > from.size() - source) return;
    if (target > to.size() || len > to.size() - target) return;
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (len != 0) std::memcpy(to.data() + target, from.data() + source, len);
}

}  // namespace

// Copies the part of a chunk that lies inside the dataset, one memcpy per innermost row, as a row
// is contiguous on both sides. A {4, 4} chunk at {4, 8} of a {6, 10} dataset has part {2, 2}: two
// rows of two elements go from elements 0 and 4 of the chunk to elements 48 and 58 of the output.
void copy_chunk_to_flat_with_strides(std::span<const std::uint8_t> chunk, std::span<std::uint8_t> output,
                                     const ChunkPlacement& p) {
    const std::size_t n = p.dataset_dims.size();
    const std::uint64_t es = p.element_size;
    if (n == 0) {
        const std::size_t len = std::min({output.size(), chunk.size(), p.element_size});
        if (len != 0) std::memcpy(output.data(), chunk.data(), len);
        return;
    }
    if (p.chunk_offsets.size() < n || p.chunk_dims.size() < n || p.dataset_strides.size() < n ||
        p.chunk_strides.size() < n) {
        return;
    }
    std::vector<std::uint64_t> part(n);
    for (std::size_t d = 0; d < n; ++d) {
        part[d] = p.chunk_offsets[d] >= p.dataset_dims[d]
                      ? 0
                      : std::min<std::uint64_t>(p.chunk_dims[d], p.dataset_dims[d] - p.chunk_offsets[d]);
        // Must return here: the loop below copies before it tests its counters, so it would still
        // copy once for an empty outer dimension.
        if (part[d] == 0) return;
    }
    // Offsets and extents inside the dataset keep these products in range
    // (the image's byte size has passed its overflow test); the checks only
    // keep a damaged entry from wrapping.
    const auto row = mul_add(part[n - 1], es, 0);
    const auto base = [&]() -> std::optional<std::uint64_t> {
        std::uint64_t at = 0;
        for (std::size_t d = 0; d < n; ++d) {
            const auto next = mul_add(p.chunk_offsets[d], p.dataset_strides[d], at);
            if (!next) return std::nullopt;
            at = *next;
        }
        return at;
    }();
    if (!row || !base) return;
    if (n == 1) {
        // One dimension has a single run, so a short chunk gives the bytes it has. In the loop
        // below, a row that is not wholly present is skipped.
        const std::uint64_t len = std::min<std::uint64_t>(chunk.size(), *row);
        if (const auto target = mul_add(*base, es, 0)) copy_if_inside(chunk, 0, output, *target, len);
        return;
    }
    // Counts through the outer dimensions only; the innermost one is covered by the length of each
    // copy.
    std::vector<std::uint64_t> counter(n - 1, 0);
    for (;;) {
        std::uint64_t source = 0;
        std::uint64_t target = *base;
        for (std::size_t d = 0; d + 1 < n; ++d) {
            source += counter[d] * p.chunk_strides[d];
            target += counter[d] * p.dataset_strides[d];
        }
        const auto s = mul_add(source, es, 0);
        const auto t = mul_add(target, es, 0);
        if (s && t) copy_if_inside(chunk, *s, output, *t, *row);
        std::size_t d = n - 1;
        // Advances like an odometer: the last outer dimension moves fastest and carries into the
        // one before it. When the first one wraps too, every row has been visited.
        while (d > 0) {
            --d;
            if (++counter[d] < part[d]) break;
            counter[d] = 0;
            if (d == 0) return;
        }
    }
}

// Gives the byte offset and length if the selection is one unbroken run in row-major storage. An
// empty optional means no single run was recognised and is not an error; errors are kept for
// overflow and for a run that ends outside the block.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> contiguous_unit_stride_byte_range(
    std::span<const std::uint64_t> dims, std::span<const std::uint64_t> strides, const ResolvedSelection& selection,
    std::uint64_t element_size, std::uint64_t block_size) {
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    const std::size_t n = dims.size();
    if (selection.dims.size() != n || strides.size() < n) return Range{};
    for (const auto& d : selection.dims) {
        if (d.step != 1) return Range{};
    }
    auto whole = [&](std::size_t d) {
        const auto& r = selection.dims[d];
        return r.start == 0 && r.end == dims[d] && r.count == dims[d];
    };
    // A run has single-element dimensions first, then at most one partial dimension, then whole
    // ones; tail is the first that must be whole. In {4, 3, 5}, selecting 2, 1..3 and all gives
    // tail 2 and passes. Selecting 1..3, 1 and all gives tail 1 and is refused, since dimension 1
    // is not whole.
    std::size_t tail = n;
    for (std::size_t d = 0; d < n; ++d) {
        if (selection.dims[d].count == 1 && !whole(d)) continue;
        tail = whole(d) ? d : d + 1;
        break;
    }
    for (std::size_t d = tail; d < n; ++d) {
        if (!whole(d)) return Range{};
    }
    // For the passing example with strides {15, 5, 1}, start is 2 * 15 + 1 * 5 = 35. With 4-byte
    // elements and a total of 10, that is offset 140 and length 40.
    std::uint64_t start = 0;
    for (std::size_t d = 0; d < n; ++d) {
        const std::uint64_t part =
            VORLANT_TRY(checked_mul_usize(selection.dims[d].start, strides[d], "contiguous selection start offset"));
        start = VORLANT_TRY(checked_add_usize(start, part, "contiguous selection start offset"));
    }
    const std::uint64_t offset =
        VORLANT_TRY(checked_mul_usize(start, element_size, "contiguous selection byte offset"));
    const std::uint64_t length =
        VORLANT_TRY(checked_mul_usize(selection.total, element_size, "contiguous selection byte length"));
    const std::uint64_t end = VORLANT_TRY(checked_add_usize(offset, length, "contiguous selection byte end"));
    if (end > block_size) {
        return fail(Error::invalid_data(fmt::format(
            "contiguous selection byte range {}..{} exceeds dataset storage length {}", offset, end, block_size)));
    }
    return Range{std::pair{offset, length}};
}

}  // namespace heddle::dataset
