#pragma once
// Classic NetCDF files (CDF-1, CDF-2, CDF-5): the header parser, the opened
// file, big-endian element decoding, and whole and hyperslab reads.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heddle/ndarray.hpp"
#include "heddle/storage.hpp"
#include "nerrit/types.hpp"

namespace nerrit::classic::data {

// The big-endian decoding of one element type: i8 ... u64, f32, f64.
template <class T>
struct NcReadType {
    static constexpr std::size_t size = sizeof(T);
    static const char* const name;
    // `count` values from the first count x size bytes of `bytes`; a shorter
    // range is InvalidData "need {} bytes for {} elements of {type}, got {}".
    [[nodiscard]] static Result<std::vector<T>> decode_bulk_be(std::span<const std::uint8_t> bytes,
                                                               std::uint64_t count);
};

}  // namespace nerrit::classic::data

namespace nerrit::classic::header {

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : data(bytes) {}
    [[nodiscard]] std::uint64_t remaining() const noexcept { return pos >= data.size() ? 0 : data.size() - pos; }
    [[nodiscard]] Result<std::uint16_t> read_u16_be();
    [[nodiscard]] Result<std::uint32_t> read_u32_be();
    [[nodiscard]] Result<std::uint64_t> read_u64_be();
    // 32-bit, or 64-bit for CDF-5.
    [[nodiscard]] Result<std::uint64_t> read_count(NcFormat format);
    [[nodiscard]] Result<void> skip(std::uint64_t n);
    [[nodiscard]] Result<std::span<const std::uint8_t>> take(std::uint64_t n);
    [[nodiscard]] Result<std::string> read_name(NcFormat format);
    // The end-of-header error for a read of `needed` bytes here.
    [[nodiscard]] Error short_error(std::uint64_t needed) const;

    std::span<const std::uint8_t> data;
    std::uint64_t pos = 0;
};

struct ClassicHeader {
    std::vector<types::NcDimension> dimensions;
    std::vector<types::NcAttribute> global_attributes;
    std::vector<types::NcVariable> variables;
    std::uint64_t numrecs = 0;
};

[[nodiscard]] Result<ClassicHeader> parse_header(std::span<const std::uint8_t> bytes, NcFormat format);
[[nodiscard]] Result<std::vector<types::NcAttribute>> parse_att_list(Cursor& cursor, NcFormat format);

}  // namespace nerrit::classic::header

namespace nerrit::classic::variable {

struct ResolvedIndex {
    std::uint64_t position = 0;
};
struct ResolvedSlice {
    std::uint64_t start = 0;
    std::uint64_t step = 1;
    std::uint64_t count = 0;
    bool full_extent = false;
};
using ResolvedClassicDim = std::variant<ResolvedIndex, ResolvedSlice>;

struct ResolvedClassicSelection {
    std::vector<ResolvedClassicDim> dims;
    std::vector<std::uint64_t> result_shape;
    std::uint64_t element_count = 1;
};

struct ContiguousSelectionPlan {
    std::vector<ResolvedClassicDim> dims;
    std::vector<std::uint64_t> strides;
    std::size_t outer_dims = 0;
    std::uint64_t block_elements = 1;
    std::uint64_t block_bytes = 0;
    std::uint64_t element_size = 0;
};

[[nodiscard]] Result<ResolvedClassicSelection> resolve_classic_selection(const types::NcVariable& variable,
                                                                         const NcSelection& selection,
                                                                         std::uint64_t record_count);
[[nodiscard]] std::vector<std::uint64_t> selection_result_shape(std::span<const ResolvedClassicDim> dims);
[[nodiscard]] Result<std::vector<std::uint64_t>> row_major_strides(std::span<const std::uint64_t> shape,
                                                                   std::string_view label);
[[nodiscard]] Result<ContiguousSelectionPlan> build_contiguous_selection_plan(std::span<const std::uint64_t> shape,
                                                                              std::span<const ResolvedClassicDim> dims,
                                                                              std::uint64_t element_size);
// The selected values of one block layout starting at `base_offset`; the
// outer dimensions are walked by an odometer, not by recursion.
template <class T>
[[nodiscard]] Result<std::vector<T>> read_contiguous_selection_values_with_plan(std::span<const std::uint8_t> data,
                                                                                std::string_view variable_name,
                                                                                std::uint64_t base_offset,
                                                                                const ContiguousSelectionPlan& plan,
                                                                                std::uint64_t expected_count);

}  // namespace nerrit::classic::variable

namespace nerrit::classic {

// The bytes of the whole file: an owned copy or a read-only memory map.
class ClassicData {
public:
    static ClassicData owned(std::vector<std::uint8_t> bytes);
    static ClassicData mapped(std::shared_ptr<const heddle::storage::MemoryMap> map);
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return view_; }
    [[nodiscard]] bool is_mapped() const noexcept { return map_ != nullptr; }
    // The map of a mapped file, else null.
    [[nodiscard]] const heddle::storage::MemoryMap* map() const noexcept { return map_.get(); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owned_;
    std::shared_ptr<const heddle::storage::MemoryMap> map_;
    std::span<const std::uint8_t> view_;
};

class ClassicFile {
public:
    [[nodiscard]] static Result<ClassicFile> from_bytes(std::span<const std::uint8_t> bytes, NcFormat format);
    // A mapped file, named in read errors by `name` (its path). When the map
    // keeps its file open, every variable read after the header copies its
    // bytes by positioned reads, never through the map: a file that shrinks
    // while open then fails the read with an I/O error naming the file and
    // the variable, where a read through the map would end the process
    // (SIGBUS).
    [[nodiscard]] static Result<ClassicFile> from_mmap(std::shared_ptr<const heddle::storage::MemoryMap> map,
                                                       NcFormat format, std::string name = {});

    // The whole variable (by exact name) as 64-bit floats.
    [[nodiscard]] Result<heddle::NdArray<double>> read_variable_as_f64(std::string_view name) const;
    // A hyperslab of the variable as 64-bit floats.
    [[nodiscard]] Result<heddle::NdArray<double>> read_variable_slice_as_f64(std::string_view name,
                                                                             const NcSelection& selection) const;
    template <class T>
    [[nodiscard]] Result<heddle::NdArray<T>> read_typed_variable(const types::NcVariable& variable,
                                                                 std::span<const std::uint8_t> data) const;
    template <class T>
    [[nodiscard]] Result<heddle::NdArray<T>> read_typed_variable_slice(const types::NcVariable& variable,
                                                                       const NcSelection& selection) const;
    // Bytes from one record to the next.
    [[nodiscard]] std::uint64_t record_stride() const noexcept;

    types::NcGroup root_group;
    ClassicData data;
    std::uint64_t numrecs = 0;
    NcFormat format = NcFormat::Classic;
    std::string name;  // the file's path when it was opened from one; read errors name it

private:
    static Result<ClassicFile> build(ClassicData data, NcFormat format);
    [[nodiscard]] const types::NcVariable* find(std::string_view name) const;
};

}  // namespace nerrit::classic
