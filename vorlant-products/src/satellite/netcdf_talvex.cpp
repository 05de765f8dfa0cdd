// The NetCDF road of the scaled GOES reads: the variable found in the NetCDF
// view, its packing from that view's attributes, its values from the NetCDF
// reader; the direct HDF5 road behind it for what the view cannot give.

#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "netcdf_internal.hpp"
#include "talvex/talvex.hpp"
#include "vorlant_products/satellite/netcdf.hpp"

namespace vorlant_products::satellite::netcdf {
namespace {

SatelliteError invalid(std::string text) { return {SatelliteError::Kind::InvalidData, std::move(text)}; }
SatelliteError netcdf_error(const talvex::Error& e) { return {SatelliteError::Kind::NetCdf, e.message()}; }

// Read once from the view and used by both the one-pass read and the 64-bit road, so both give the
// same units and scaling.
struct ViewPacking {
    Packing packing;
    std::optional<std::string> units;
};

ViewPacking view_packing_of(const talvex::Variable& v) {
    ViewPacking out;
    out.packing = talvex::packing_of(v);
    if (const auto* attr = v.attribute("units")) {
        if (const auto text = attr->as_string()) out.units = std::string(*text);
    }
    return out;
}

// Takes the reader's stored values as doubles. Numbers that stand for unsigned ones are converted
// before scale_values, the same order as in unpack_dataset, which picks an unsigned element type
// before it unpacks.
ScaledVariable scaled(const std::string& name, talvex::DataArray array, const ViewPacking& vp) {
    if (vp.packing.unsigned_ints) {
        // The stored width is needed because one negative value stands for different numbers: -1
        // is 255 in 8 bits and 65535 in 16.
        for (double& v : array.values) v = talvex::unsigned_value(v, vp.packing.stored_bits);
    }
    const Packing& p = vp.packing;
    ScaledVariable out;
    out.name = name;
    out.shape = std::move(array.shape);
    out.values = scale_values(std::move(array.values), p);
    out.units = vp.units;
    return out;
}

// A NetCDF-4 variable read in its stored element type and unpacked in the
// same pass (the values the NetCDF reader's 64-bit read gives, without that
// copy of the whole variable); none when that read does not succeed, and
// the caller takes the NetCDF reader's road with its errors.
std::optional<ScaledVariable> unpacked_nc4(const talvex::Variable& v, const std::string& name, const ViewPacking& vp,
                                           const std::optional<heddle::dataset::Selection>& selection) {
    const auto* nc4 = v.reader->nc4();
    // Without an nc4 reader, as for a classic file, the caller's 64-bit read does the work.
    if (nc4 == nullptr) return std::nullopt;
    std::string_view path = v.name;
    while (path.starts_with('/')) path.remove_prefix(1);
    auto dataset = nc4->hdf5.dataset(path);
    if (!dataset) return std::nullopt;
    auto read = detail::unpack_dataset(*dataset, vp.packing, selection);
    // The error is dropped because the caller reads again and reports that attempt's own error.
    if (!read) return std::nullopt;
    ScaledVariable out;
    out.name = name;
    out.shape = std::move(read->shape);
    out.values = std::move(read->values);
    out.units = vp.units;
    return out;
}

}  // namespace

SatResult<talvex::File> open_goes_netcdf_lossy(const std::string& path) {
    nerrit::NcOpenOptions options;
    options.chunk_cache_bytes = 67108864;
    options.chunk_cache_slots = 521;
    options.filter_registry.reset();
    options.metadata_mode = nerrit::NcMetadataMode::Lossy;
    auto file = talvex::File::open_with_options(path, std::move(options));
    if (!file) return vorlant_base::fail(netcdf_error(file.error()));
    return std::move(*file);
}

// Tries the one-pass NetCDF-4 read first, then the reader's 64-bit read. The HDF5 road is taken
// only when the view has no such variable; a failed 64-bit read ends the call with its error,
// unlike in read_scaled_f32_window, which tries HDF5 after it.
SatResult<ScaledVariable> read_scaled_f32(const talvex::File& file, const std::string& name) {
    const auto variable = file.variable(name);
    if (!variable) {
        // The HDF5 road opens the file again by its path, so without one the search ends here.
        if (!file.path) return vorlant_base::fail(invalid(fmt::format("variable not found: {}", name)));
        return read_scaled_f32_hdf5(*file.path, name);
    }
    const ViewPacking vp = view_packing_of(*variable);
    if (auto fast = unpacked_nc4(*variable, name, vp, std::nullopt)) return std::move(*fast);
    const nerrit::NcFile& reader = *variable->reader;
    // When classic() is null the nc4 reader is used without a test, so the reader must hold one of
    // the two.
    auto array = reader.classic() ? reader.classic()->read_variable_as_f64(variable->name)
                                  : reader.nc4()->read_variable_as_f64(variable->name);
    if (!array) return vorlant_base::fail(netcdf_error(talvex::Error(std::move(array).error())));
    return scaled(name, talvex::DataArray::from_array(std::move(*array)), vp);
}

SatResult<ScaledVariable> read_scaled_f32_window(const talvex::File& file, const std::string& name,
                                                 std::uint64_t y_start, std::uint64_t y_count, std::uint64_t x_start,
                                                 std::uint64_t x_count) {
    // Refused before the lookup, so an empty window gives the same error whether or not the
    // variable exists.
    if (y_count == 0 || x_count == 0) {
        return vorlant_base::fail(invalid(
            fmt::format("empty NetCDF window requested for {}: y_count={} x_count={}", name, y_count, x_count)));
    }
    const auto variable = file.variable(name);
    if (!variable) {
        if (!file.path) return vorlant_base::fail(invalid(fmt::format("variable not found: {}", name)));
        return read_scaled_f32_hdf5_window(*file.path, name, y_start, y_count, x_start, x_count);
    }
    // Checked on the view's dimensions before any read, since the selection has exactly one slice
    // for y and one for x.
    if (variable->dimensions.size() != 2) {
        std::vector<std::size_t> sizes;
        for (const auto& d : variable->dimensions) sizes.push_back(d.size);
        return vorlant_base::fail(
            invalid(fmt::format("window reads require a 2D variable; {} has shape [{}]", name, fmt::join(sizes, ", "))));
    }
    const ViewPacking vp = view_packing_of(*variable);
    // Compares by subtraction so that start + count is formed only when it stays within kToEnd; a
    // larger count means up to the end.
    auto end_of = [](std::uint64_t start, std::uint64_t count) {
        return count > nerrit::kToEnd - start ? nerrit::kToEnd : start + count;
    };
    const nerrit::NcSelection selection{heddle::dataset::Slice{y_start, end_of(y_start, y_count), 1},
                                        heddle::dataset::Slice{x_start, end_of(x_start, x_count), 1}};
    if (auto fast = unpacked_nc4(*variable, name, vp, selection)) return std::move(*fast);
    const nerrit::NcFile& reader = *variable->reader;
    auto array = reader.classic() ? reader.classic()->read_variable_slice_as_f64(variable->name, selection)
                                  : reader.nc4()->read_variable_slice_as_f64(variable->name, selection);
    if (array) return scaled(name, talvex::DataArray::from_array(std::move(*array)), vp);

    // Kept so that the last message can name both failures.
    const talvex::Error view_error(std::move(array).error());
    if (!file.path) {
        return vorlant_base::fail(invalid(fmt::format("failed to read {} slice and file path is unavailable", name)));
    }
    // The same window is read through a new HDF5 handle. Its success counts as a full success; an
    // error is returned only when this road fails too.
    auto direct = read_scaled_f32_hdf5_window(*file.path, name, y_start, y_count, x_start, x_count);
    if (direct) return direct;
    return vorlant_base::fail(invalid(fmt::format("failed to read {} slice through talvex ({}); HDF5 fallback failed: {}",
                                                  name, view_error.message(), direct.error().message)));
}

}  // namespace vorlant_products::satellite::netcdf
