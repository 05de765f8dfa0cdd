#pragma once
// NetCDF-4 files: the NetCDF model read from an HDF5 file written by the
// NetCDF-4 conventions (dimension scales, hidden attributes), and the reads.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "heddle/dataset.hpp"
#include "heddle/file.hpp"
#include "heddle/group.hpp"
#include "heddle/ndarray.hpp"
#include "nerrit/types.hpp"

namespace nerrit::nc4 {

using DimAddrMap = std::unordered_map<std::uint64_t, types::NcDimension>;
// Object-header address of an unlimited dimension's scale -> the most
// records a variable holds along it.
using RecordCounts = std::unordered_map<std::uint64_t, std::uint64_t>;

namespace types_map {}

[[nodiscard]] Result<types::NcType> hdf5_to_nc_type(const heddle::messages::datatype::Datatype& datatype);
[[nodiscard]] Result<types::NcType> dataset_nc_type(const heddle::dataset::Dataset& dataset);

// A dimension scale that netCDF-4 wrote for a dimension without coordinate
// variable ("This is a netCDF dimension but not a netCDF variable" as its
// NAME): it holds nothing but fill values and netCDF lists no variable of
// its name.
[[nodiscard]] bool is_bare_dimension_scale(const heddle::dataset::Dataset& dataset);
// The dataset at `path` if netCDF counts it as a variable (coordinate
// variables included); a bare dimension scale there fails as a path that
// names nothing does.
[[nodiscard]] heddle::Result<heddle::dataset::Dataset> open_variable_dataset(const heddle::Hdf5File& file,
                                                                             std::string_view path);

namespace attributes {
[[nodiscard]] bool is_internal_attribute(std::string_view name) noexcept;
[[nodiscard]] Result<std::vector<types::NcAttribute>> collect_visible_attributes(
    const std::vector<heddle::attribute_api::Attribute>& attributes, NcMetadataMode mode);
[[nodiscard]] Result<std::vector<types::NcAttribute>> extract_group_attributes(const heddle::group::Group& group,
                                                                               NcMetadataMode mode);
[[nodiscard]] Result<std::vector<types::NcAttribute>> extract_variable_attributes(
    const heddle::dataset::Dataset& dataset, NcMetadataMode mode);
}  // namespace attributes

namespace variables {
[[nodiscard]] Result<std::optional<types::NcVariable>> extract_variable(const heddle::dataset::Dataset& dataset,
                                                                        const heddle::group::Group& group,
                                                                        const std::vector<types::NcDimension>& visible,
                                                                        const DimAddrMap& map, NcMetadataMode mode);
[[nodiscard]] Result<std::vector<types::NcVariable>> extract_variables_from_datasets(
    const std::vector<heddle::dataset::Dataset>& datasets, const heddle::group::Group& group,
    const std::vector<types::NcDimension>& visible, const DimAddrMap& map, NcMetadataMode mode);
// One object-header address per dimension, or the failure text.
[[nodiscard]] vorlant_base::Result<std::vector<std::uint64_t>, std::string> resolve_dimension_scale_addresses(
    const heddle::dataset::Dataset& dataset, const heddle::group::Group& group);
}  // namespace variables

namespace dimensions {
struct ExtractedDimensions {
    std::vector<types::NcDimension> dimensions;
    DimAddrMap map;
};
// An unlimited dimension is as long as its scale or the most `records`
// that a variable holds along it, whichever is more (netCDF-C's length).
[[nodiscard]] Result<ExtractedDimensions> extract_dimensions_from_datasets(
    const std::vector<heddle::dataset::Dataset>& datasets, NcMetadataMode mode, const RecordCounts* records = nullptr);
}  // namespace dimensions

namespace groups {
[[nodiscard]] std::vector<types::NcDimension> visible_dimensions(const std::vector<types::NcDimension>& own,
                                                                 const std::vector<types::NcDimension>& inherited);
[[nodiscard]] DimAddrMap visible_dim_addr_map(DimAddrMap own, const DimAddrMap& inherited);
// The records of every unlimited dimension of the file: each variable of an
// unlimited dimension has its own number of records in NetCDF-4. Never
// fails: what cannot be read counts none.
[[nodiscard]] RecordCounts record_counts(const heddle::Hdf5File& file);
[[nodiscard]] Result<types::NcGroup> build_group_at_path(const heddle::Hdf5File& file, std::string_view path,
                                                         NcMetadataMode mode, bool recursive);
// `ancestors` holds the object-header addresses of the groups on the path
// from the root; a link back to one of them is an error, not a loop.
[[nodiscard]] Result<types::NcGroup> build_group_recursive(const heddle::group::Group& group, std::string name,
                                                           const std::vector<types::NcDimension>& inherited,
                                                           const DimAddrMap& inherited_map, NcMetadataMode mode,
                                                           std::vector<std::uint64_t>& ancestors,
                                                           const RecordCounts& records);
}  // namespace groups

// A group built at most once and then shared read-only: readers that find
// it filled take no lock; the first successful store wins.
class GroupCell {
public:
    GroupCell() = default;
    ~GroupCell();
    GroupCell(const GroupCell&) = delete;
    GroupCell& operator=(const GroupCell&) = delete;
    [[nodiscard]] const types::NcGroup* get() const noexcept { return slot_.load(std::memory_order_acquire); }
    // Stores `group` unless one is there; returns the stored one.
    const types::NcGroup* set(std::unique_ptr<types::NcGroup> group);

private:
    std::atomic<const types::NcGroup*> slot_{nullptr};
};

class Nc4File {
public:
    Nc4File(heddle::Hdf5File file, NcMetadataMode mode);

    [[nodiscard]] Result<std::reference_wrapper<const types::NcGroup>> root_group() const;
    [[nodiscard]] Result<std::reference_wrapper<const types::NcGroup>> root_metadata() const;
    [[nodiscard]] bool is_classic_model() const;
    // The reads give netCDF's shape: a record variable with fewer records
    // than its unlimited dimension reads the ones it lacks as its fill
    // value (netCDF's default for its type when it has none), as netCDF-C
    // does; a bare dimension scale is no variable.
    [[nodiscard]] Result<heddle::NdArray<double>> read_variable_as_f64(std::string_view path) const;
    [[nodiscard]] Result<heddle::NdArray<double>> read_variable_slice_as_f64(std::string_view path,
                                                                             const NcSelection& selection) const;

    heddle::Hdf5File hdf5;
    NcMetadataMode metadata_mode;

private:
    std::shared_ptr<GroupCell> metadata_tree_ = std::make_shared<GroupCell>();
    std::shared_ptr<GroupCell> root_metadata_group_ = std::make_shared<GroupCell>();
};

}  // namespace nerrit::nc4
