// Ensemble members and statistics of archive variables: one member's plane
// read as a hyperslab, a statistic from its aggregate variable or computed
// point by point over the members, and the optional read with a unit
// transform that the field extraction uses.

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace vorlant_io::earth2_archive {

namespace {

using detail::archive_error;
using detail::shape_text;
using vorlant_base::fail;

// round() goes half away from zero, as the nearest-rank index wants.
std::size_t percentile_index(std::size_t members, double q) {
    // Index into the sorted members, counted from zero: 50 members give 5 for 0.1 (4.9 rounded),
    // 25 for 0.5 (24.5 rounded) and 44 for 0.9. `members` must be at least 1, or the subtraction
    // wraps.
    const auto at = static_cast<std::size_t>(std::round(static_cast<double>(members - 1) * q));
    return std::min(at, members - 1);
}

// Members count from zero, so a file with 50 accepts 0 to 49 and an empty member dimension accepts
// none.
Result<void, IoError> check_member(std::uint64_t member, std::string_view name, std::uint64_t members) {
    if (member >= members) {
        return fail(archive_error(
            fmt::format("member {} requested for variable {}, but file has {} members", member, name, members)));
    }
    return {};
}

// Points per block of the percentile pass: the columns of a block are
// gathered together so the member-major values are read row by row.
constexpr std::size_t kStatBlock = 256;

}  // namespace

// Works on one value at a time, and a NaN stays NaN through every case.
double apply_transform(Earth2ValueTransform transform, double x) noexcept {
    switch (transform) {
        case Earth2ValueTransform::Unchanged: return x;
        case Earth2ValueTransform::FractionToPercent: return x * 100.0;
        case Earth2ValueTransform::GeopotentialToHeight: return x * kInverseGravity;
        case Earth2ValueTransform::KelvinToCelsius: return x - 273.15;
        // Leaves the switch for the final return, which multiplies by 1000.
        case Earth2ValueTransform::MetresToMillimetres: break;
    }
    return x * 1000.0;
}

// Point i of member k sits at values[k * plane_size + i]. The caller must pass at least one member
// and a full members by plane_size array, since nothing here checks the size;
// read_member_shaped_values does so first.
std::vector<double> ensemble_statistic(std::span<const double> values, std::size_t members, std::size_t plane_size,
                                       Earth2EnsembleStat stat) {
    const std::size_t m = members;
    const std::size_t n = plane_size;
    const auto md = static_cast<double>(m);
    std::vector<double> out(n);
    switch (stat) {
        case Earth2EnsembleStat::Mean:
        case Earth2EnsembleStat::Std: {
            // Sums in member order, one member plane at a time.
            std::fill(out.begin(), out.end(), -0.0);
            // The sums start at -0.0 because adding to it leaves any first value unchanged,
            // including -0.0, which a start of +0.0 would turn into +0.0. One NaN member makes the
            // mean and the deviation NaN at that point.
            for (std::size_t k = 0; k < m; ++k) {
                const double* row = values.data() + k * n;
                for (std::size_t i = 0; i < n; ++i) out[i] += row[i];
            }
            // From here `out` holds the means, which the second pass needs before it overwrites
            // them.
            for (double& v : out) v /= md;
            if (stat == Earth2EnsembleStat::Mean) return out;
            std::vector<double> sq(n, -0.0);
            for (std::size_t k = 0; k < m; ++k) {
                const double* row = values.data() + k * n;
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = row[i] - out[i];
                    sq[i] += d * d;
                }
            }
            // Divides by the member count, not by one less. Members 1 and 3 have mean 2 and
            // squares summing to 2, so the result is 1; a single member gives 0.
            for (std::size_t i = 0; i < n; ++i) out[i] = std::sqrt(sq[i] / md);
            return out;
        }
        case Earth2EnsembleStat::Min:
        case Earth2EnsembleStat::Max: {
            // NaN members are ignored; a point NaN in every member stays NaN
            // instead of showing as an infinite extreme.
            const bool is_min = stat == Earth2EnsembleStat::Min;
            // fmin and fmax return the other operand when one is NaN, so the first real number at
            // a point replaces this starting value.
            std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
            for (std::size_t k = 0; k < m; ++k) {
                const double* row = values.data() + k * n;
                for (std::size_t i = 0; i < n; ++i) out[i] = is_min ? std::fmin(out[i], row[i]) : std::fmax(out[i], row[i]);
            }
            return out;
        }
        case Earth2EnsembleStat::P10:
        case Earth2EnsembleStat::P50:
        case Earth2EnsembleStat::P90: break;
    }
    const double q = stat == Earth2EnsembleStat::P10 ? 0.1 : stat == Earth2EnsembleStat::P50 ? 0.5 : 0.9;
    // NaN members are not ignored here as they are for the extremes. They take a place in the
    // order, at the end their sign puts them, and so count towards the rank.
    const std::size_t rank = percentile_index(m, q);
    // Holds the keys of up to 256 points, with the m members of each point side by side, so that
    // each point's keys form one range to select from.
    std::vector<std::int64_t> block(kStatBlock * m);
    for (std::size_t start = 0; start < n; start += kStatBlock) {
        // The last block may be narrower: 600 points give blocks of 256, 256 and 88.
        const std::size_t width = std::min(kStatBlock, n - start);
        for (std::size_t k = 0; k < m; ++k) {
            const double* row = values.data() + k * n + start;
            for (std::size_t b = 0; b < width; ++b) block[b * m + k] = detail::total_order_key(row[b]);
        }
        for (std::size_t b = 0; b < width; ++b) {
            const auto first = block.begin() + static_cast<std::ptrdiff_t>(b * m);
            // Only the element at `rank` has to be in its sorted place, so a full sort is not
            // needed. Integer keys also give a valid ordering where comparing doubles with NaN
            // among them would not.
            std::nth_element(first, first + static_cast<std::ptrdiff_t>(rank), first + static_cast<std::ptrdiff_t>(m));
            // The key mapping undoes itself exactly, so the result is the value of one member, bit
            // for bit, with no interpolation between neighbours.
            out[start + b] = detail::from_total_order_key(first[static_cast<std::ptrdiff_t>(rank)]);
        }
    }
    return out;
}

Result<std::vector<double>, IoError> member_values(std::string_view name, std::span<const double> values,
                                                   std::uint64_t member, std::size_t plane_size,
                                                   const Earth2Grid& grid) {
    // The zero test guards the division. Dividing, instead of multiplying `member` by the plane
    // size, cannot overflow, and it counts only complete planes.
    if (plane_size == 0 || member >= values.size() / plane_size) {
        return fail(archive_error(fmt::format("member {} slice for variable {} is out of bounds", member, name)));
    }
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(member * plane_size);
    return reorder_lon(std::vector<double>(first, first + static_cast<std::ptrdiff_t>(plane_size)), grid);
}

// Picks a plane from, or computes a statistic over, a whole member array that is already in memory
// and unpacked.
Result<std::vector<double>, IoError> read_member_shaped_values(std::string_view name, std::vector<double> values,
                                                               std::size_t members, std::size_t plane_size,
                                                               const Earth2Grid& grid, Earth2EnsembleSelector selector) {
    if (members == 0) return fail(archive_error(fmt::format("variable {} has an empty member dimension", name)));
    // The size must match exactly, because ensemble_statistic indexes without checks. For 50
    // members on a 721 by 1440 grid that is 51912000 values. When no bounded product exists, the
    // message shows the two factors instead.
    const auto expected = bounded_count({members, plane_size});
    if (!expected || values.size() != *expected) {
        return fail(archive_error(fmt::format("variable {} had {} values, expected {} for {} members", name,
                                              values.size(),
                                              expected ? fmt::to_string(*expected)
                                                       : fmt::format("{} x {}", members, plane_size),
                                              members)));
    }
    switch (selector.kind) {
        // With no view asked for, member 0 stands for the forecast.
        case Earth2EnsembleSelector::Deterministic: return member_values(name, values, 0, plane_size, grid);
        case Earth2EnsembleSelector::Member:
            VORLANT_TRY(check_member(selector.member, name, members));
            return member_values(name, values, selector.member, plane_size, grid);
        case Earth2EnsembleSelector::Statistic: break;
    }
    // The statistic works point by point, so it can run in the file's own order and only the one
    // resulting plane is reordered.
    return reorder_lon(ensemble_statistic(values, members, plane_size, selector.statistic), grid);
}

// Reads a single member without loading the others. It tries the HDF5 handle, then the HDF5 road
// of a NetCDF file, then a slice through the NetCDF reader. The variable should be [member, ny,
// nx] and the member within its count, as read_2d_selected checks before calling.
Result<std::vector<double>, IoError> read_member_2d_slice(const Earth2DataFile& file, const Earth2Grid& grid,
                                                          std::string_view name, std::uint64_t member) {
    if (const auto* h = file.hdf5()) {
        auto plane = VORLANT_TRY(read_hdf5_2d(*h, grid, name, member));
        // An empty result means the variable is absent, which is an error here because the caller
        // asked for it by name.
        if (!plane) return fail(archive_error(fmt::format("variable {} not found in Earth2 HDF5 file", name)));
        return std::move(*plane);
    }
    const talvex::File& nc = *file.netcdf();
    // An empty result means this road does not apply and the reader below takes over; a real error
    // returns at once.
    auto plane = VORLANT_TRY(detail::netcdf_hdf5_road(nc, grid, name, member));
    if (plane) return std::move(*plane);
    // One index on the member dimension and a slice on each of the two grid dimensions.
    const nerrit::NcSelection selection{heddle::dataset::Index{member}, heddle::dataset::Slice{},
                                        heddle::dataset::Slice{}};
    auto read = [&]() -> nerrit::Result<heddle::NdArray<double>> {
        if (const auto* c = nc.reader->classic()) return c->read_variable_slice_as_f64(name, selection);
        return nc.reader->nc4()->read_variable_slice_as_f64(name, selection);
    }();
    if (!read) {
        return fail(archive_error(fmt::format("failed to read member {} slice for {}: {}", member, name,
                                              talvex::Error(std::move(read.error())).message())));
    }
    talvex::DataArray array = talvex::DataArray::from_array(std::move(*read));
    const std::size_t points = grid.points();
    if (array.values.size() != points) {
        return fail(archive_error(fmt::format("member {} slice for variable {} had {} values, expected {}", member, name,
                                              array.values.size(), points)));
    }
    const auto& shape = array.shape;
    // The count alone would let a transposed [nx, ny] plane through, so the shape is compared as
    // well. A flat plane of the right length is accepted.
    if (!((shape.size() == 1 && shape[0] == points) || (shape.size() == 2 && shape[0] == grid.ny && shape[1] == grid.nx))) {
        return fail(archive_error(fmt::format("member {} slice for variable {} had unsupported shape {}; expected [{}, {}]",
                                              member, name, shape_text(shape), grid.ny, grid.nx)));
    }
    // Unpacking works in place on this one plane, before its points are moved.
    detail::unpack(array.values, detail::variable_packing(file, name));
    return reorder_lon(std::move(array.values), grid);
}

// Tells an ensemble variable from a single plane by shape alone. An absent variable gives false,
// and the size of the member dimension is not looked at. The extraction code uses it to decide
// whether a plane is labelled as a member.
bool has_member_planes(const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name) {
    const auto member_shaped = [&](std::span<const std::uint64_t> dims) {
        return dims.size() == 3 && dims[1] == grid.ny && dims[2] == grid.nx;
    };
    if (const auto* h = file.hdf5()) {
        auto dataset = nerrit::nc4::open_variable_dataset(*h, name);
        return dataset && member_shaped(hdf5_dataset_shape(*dataset));
    }
    const auto variable = file.netcdf()->variable(name);
    if (!variable) return false;
    std::vector<std::uint64_t> dims;
    for (const auto& d : variable->dimensions) dims.push_back(d.size);
    return member_shaped(dims);
}

// Tries the cheapest source first: a stored aggregate for a statistic, then one member's slice,
// then the whole array. Only the last way loads every member, and a statistic without an aggregate
// needs it.
Result<std::vector<double>, IoError> read_2d_selected(const Earth2DataFile& file, const Earth2Grid& grid,
                                                      std::string_view name, Earth2EnsembleSelector selector) {
    if (selector.kind == Earth2EnsembleSelector::Statistic) {
        const std::string aggregate = fmt::format("{}_{}", name, selector.statistic.aggregate_suffix());
        if (has_variable(file, aggregate)) return read_2d(file, grid, aggregate);
    }
    const std::size_t points = grid.points();
    std::vector<std::size_t> shape;
    std::vector<double> values;
    if (const auto* h = file.hdf5()) {
        if (auto dataset = nerrit::nc4::open_variable_dataset(*h, name)) {
            const auto dims = hdf5_dataset_shape(*dataset);
            // A statistic skips this shortcut because it needs all members. The other two
            // selectors need one plane, member 0 unless one is named.
            if (dims.size() == 3 && dims[1] == grid.ny && dims[2] == grid.nx &&
                selector.kind != Earth2EnsembleSelector::Statistic) {
                const std::uint64_t k = selector.kind == Earth2EnsembleSelector::Member ? selector.member : 0;
                VORLANT_TRY(check_member(k, name, dims[0]));
                return read_member_2d_slice(file, grid, name, k);
            }
        }
        {
            // The open above only looks for the shortcut and passes over a failure; this one
            // reports it.
            auto again = nerrit::nc4::open_variable_dataset(*h, name);
            if (!again) return fail(archive_error(fmt::format("failed to open {}: {}", name, again.error().message())));
            const auto dims = hdf5_dataset_shape(*again);
            shape.assign(dims.begin(), dims.end());
            // A member array larger than one read may hold is refused before
            // it is read.
            std::size_t count = 1;
            for (const auto e : dims) {
                const auto next = bounded_count({count, static_cast<std::size_t>(e)});
                // The running product covers the array as a whole. Each extent is also compared by
                // itself, since a zero extent beside it would make the product zero.
                if (!next || e > kMaxArchiveValues) {
                    return fail(archive_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}] or [member, {}, {}]",
                                                          name, shape_text(dims), grid.ny, grid.nx, grid.ny, grid.nx)));
                }
                count = *next;
            }
            values = VORLANT_TRY(read_hdf5_values_f64(*again));
        }
    } else {
        const talvex::File& nc = *file.netcdf();
        const auto variable = nc.variable(name);
        // An absent variable or one without dimensions goes on to the full read, and a failure
        // there is reported with the reader's message.
        if (variable && !variable->dimensions.empty()) {
            std::vector<std::size_t> dims;
            for (const auto& d : variable->dimensions) dims.push_back(d.size);
            if (dims.size() == 3 && dims[1] == grid.ny && dims[2] == grid.nx &&
                selector.kind != Earth2EnsembleSelector::Statistic) {
                const std::uint64_t k = selector.kind == Earth2EnsembleSelector::Member ? selector.member : 0;
                VORLANT_TRY(check_member(k, name, dims[0]));
                return read_member_2d_slice(file, grid, name, k);
            }
        }
        auto array = nc.read_array_f64(name);
        if (!array) return fail(archive_error(fmt::format("failed to read {}: {}", name, array.error().message())));
        shape = std::move(array->shape);
        values = std::move(array->values);
    }
    // This has to come before any statistic: fill and missing numbers must be NaN by then, or they
    // would enter the sums and extremes as ordinary values.
    detail::unpack(values, detail::variable_packing(file, name));
    if ((shape.size() == 1 && shape[0] == points) || (shape.size() == 2 && shape[0] == grid.ny && shape[1] == grid.nx)) {
        // A single plane cannot yield a spread or a percentile, so the request fails instead of
        // returning the forecast under that name. A member selector does get the plane, whatever
        // its number.
        if (selector.kind == Earth2EnsembleSelector::Statistic) {
            const std::string suffix = selector.statistic.aggregate_suffix();
            return fail(archive_error(fmt::format(
                "{} selector requested for deterministic variable {}; no aggregate variable {}_{} was present",
                selector.statistic.label(), name, name, suffix)));
        }
        return reorder_lon(std::move(values), grid);
    }
    // A statistic over stored members ends up here, with the first extent as the member count.
    if (shape.size() == 3 && shape[1] == grid.ny && shape[2] == grid.nx) {
        return read_member_shaped_values(name, std::move(values), shape[0], points, grid, selector);
    }
    return fail(archive_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}] or [member, {}, {}]", name,
                                          shape_text(shape), grid.ny, grid.nx, grid.ny, grid.nx)));
}

// Separates absence from failure: a variable the file lacks gives an empty success, while a read
// that goes wrong stays an error. The test is on the plain name, before any aggregate is
// considered.
Result<std::optional<std::vector<double>>, IoError> read_optional_transformed(const Earth2DataFile& file,
                                                                             const Earth2Grid& grid,
                                                                             std::string_view name,
                                                                             Earth2ValueTransform transform,
                                                                             Earth2EnsembleSelector selector) {
    if (!has_variable(file, name)) return std::optional<std::vector<double>>{};
    std::vector<double> plane = VORLANT_TRY(read_2d_selected(file, grid, name, selector));
    // The conversion runs last, on the selected plane, so a statistic is computed in stored units
    // and converted once per point.
    if (transform != Earth2ValueTransform::Unchanged) {
        for (double& v : plane) v = apply_transform(transform, v);
    }
    return std::optional<std::vector<double>>{std::move(plane)};
}

}  // namespace vorlant_io::earth2_archive
