// unpack_message: grid size checks, dispatch on the data representation
// template, constant fields, bitmap expansion and trimming.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "tarnwell/grib2/limits.hpp"
#include "tarnwell/grib2/tables.hpp"
#include "vorlant_base/memory.hpp"
#include "bits.hpp"
#include "unpack_internal.hpp"

namespace tarnwell::grib2::unpack {

using parser::Bytes;
using parser::DataRepresentation;
using parser::Grib2Message;
using vorlant_base::fail;

namespace detail {

// `out` holding n values (to be overwritten): a buffer that has to grow for
// them gets the huge-page advice before its first write, which on a large
// grid costs more page faults than the unpacking costs work.
void sized(Values& out, std::size_t n) {
    if (n > out.capacity()) vorlant_base::reserve_large(out, n - out.size());
    out.resize(n);
}

namespace {

GribError width_too_large(unsigned width) {
    return GribError::unpack(fmt::format("packed width of {} bits exceeds 64", width));
}

// The sum of the group lengths, from the length area at `lengths_bit`.
std::uint64_t total_group_length(Bytes data, const DataRepresentation& drs, std::uint64_t lengths_bit) {
    const std::uint64_t groups = drs.num_groups;
    if (groups == 0) return 0;
    std::uint64_t total = drs.last_group_length;
    if (drs.group_length_bits == 0) {
        return total + (groups - 1) * static_cast<std::uint64_t>(drs.group_length_reference);
    }
    BitCursor lengths(data, lengths_bit);
    for (std::uint64_t g = 0; g + 1 < groups; ++g) {
        total += drs.group_length_reference +
                 static_cast<std::uint64_t>(drs.group_length_increment) * lengths.get(drs.group_length_bits);
        if (total > kMaxGridPoints) break;  // already too many; no need to read on
    }
    return total;
}

// Decodes the groups of a complex-packed area starting at octet `start`:
// prepare(n) learns how many integers will come (the checked sum of the
// group lengths, at most `limit`), then sink(i, x) receives each of them, or
// missing(i) those that code a missing value.
template <class Prepare, class Sink, class Missing>
vorlant_base::Result<void, GribError> decode_groups(Bytes data, const DataRepresentation& drs, std::uint64_t start,
                                                    std::size_t limit, Prepare&& prepare, Sink&& sink,
                                                    Missing&& missing) {
    const std::uint64_t groups = drs.num_groups;
    if (groups == 0) {
        prepare(0);
        return {};
    }
    if (groups > kMaxGridPoints) {
        return fail(GribError::unpack(
            fmt::format("complex packing: {} groups exceed the {} point limit", groups, kMaxGridPoints)));
    }
    const unsigned ref_bits = drs.bits_per_value;
    for (unsigned w : {ref_bits, unsigned{drs.group_width_bits}, unsigned{drs.group_length_bits}}) {
        if (w > 64) return fail(width_too_large(w));
    }
    // The three descriptor areas each start on an octet boundary.
    const std::uint64_t refs_bit = start * 8;
    const std::uint64_t widths_bit = refs_bit + ((groups * ref_bits + 7) & ~std::uint64_t{7});
    const std::uint64_t lengths_bit = widths_bit + ((groups * drs.group_width_bits + 7) & ~std::uint64_t{7});
    const std::uint64_t values_bit = lengths_bit + ((groups * drs.group_length_bits + 7) & ~std::uint64_t{7});
    // Every group's descriptors are in the data section, so the declared
    // count cannot make the loops below run longer than the section is long;
    // and groups whose lengths are all zero (no length bits, no reference)
    // would only spin through the count to reach the last one.
    if (values_bit > static_cast<std::uint64_t>(data.size()) * 8) {
        return fail(GribError::unpack(fmt::format("complex packing: {} groups need {} octets of descriptors, data has {}",
                                                  groups, values_bit / 8, data.size())));
    }
    if (groups > 1 && drs.group_length_bits == 0 && drs.group_length_reference == 0) {
        return fail(GribError::unpack(fmt::format("complex packing: {} groups of no values", groups - 1)));
    }

    const std::uint64_t total = total_group_length(data, drs, lengths_bit);
    if (total > kMaxGridPoints) {
        return fail(GribError::unpack(
            fmt::format("complex packing: groups hold more than {} values", kMaxGridPoints)));
    }
    const std::size_t produce = static_cast<std::size_t>(std::min<std::uint64_t>(total, limit));
    prepare(produce);

    // Missing values are coded as the largest value of their width (the
    // primary ones) and, with management 2, the one below it (secondary).
    const unsigned management = drs.missing_value_management;
    const auto all_ones = [](std::uint64_t width) {
        return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    };
    const auto is_missing = [&](std::uint64_t x, std::uint64_t width) {
        const std::uint64_t top = all_ones(width);
        return x == top || (management == 2 && width > 0 && x == top - 1);
    };

    BitCursor refs(data, refs_bit), widths(data, widths_bit), lengths(data, lengths_bit);
    std::uint64_t bit = values_bit;
    std::size_t done = 0;
    for (std::uint64_t g = 0; g < groups && done < produce; ++g) {
        const std::uint64_t ref = refs.get(ref_bits);
        const std::uint64_t width = drs.group_width_reference + widths.get(drs.group_width_bits);
        std::uint64_t length = drs.group_length_reference +
                               static_cast<std::uint64_t>(drs.group_length_increment) *
                                   lengths.get(drs.group_length_bits);
        if (g + 1 == groups) length = drs.last_group_length;
        if (width > 64) return fail(width_too_large(static_cast<unsigned>(width)));
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, produce - done));
        const std::size_t base = done;
        if (width == 0) {
            if (management != 0 && is_missing(ref, ref_bits)) {
                for (std::size_t i = 0; i < take; ++i) missing(base + i);
            } else {
                for (std::size_t i = 0; i < take; ++i) sink(base + i, ref);
            }
        } else {
            if (management != 0) {
                for_each_packed(data, bit, take, static_cast<unsigned>(width), [&](std::size_t i, std::uint64_t x) {
                    if (is_missing(x, width)) missing(base + i);
                    else sink(base + i, ref + x);
                });
            } else {
                for_each_packed(data, bit, take, static_cast<unsigned>(width),
                                [&](std::size_t i, std::uint64_t x) { sink(base + i, ref + x); });
            }
            bit += length * width;
        }
        done += take;
    }
    return {};
}

// Reads an unsigned integer of `octets` octets at octet `at`, zero past the end.
std::uint64_t octets_at(Bytes data, std::uint64_t at, unsigned octets) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < octets; ++i) v = (v << 8) | (at + i < data.size() ? data[at + i] : 0u);
    return v;
}

}  // namespace

Filled fill_simple(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out) {
    const Scaling scale(drs);
    const unsigned width = drs.bits_per_value;
    if (width == 0) {
        out.clear();
        if (!data.empty() && limit != 0) out.push_back(constant_value(drs));
        return {};
    }
    if (width > 64) return fail(width_too_large(width));
    const std::uint64_t available = static_cast<std::uint64_t>(data.size()) * 8 / width;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(available, limit));
    sized(out, count);
    double* o = out.data();
    for_each_packed(data, 0, count, width,
                    [&](std::size_t i, std::uint64_t x) { o[i] = scale(static_cast<double>(x)); });
    return {};
}

ValuesResult unpack_simple_capped(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    Values out;
    VORLANT_TRY(fill_simple(data, drs, limit, out));
    return out;
}

Filled fill_complex(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out) {
    const Scaling scale(drs);
    double* o = nullptr;
    return decode_groups(
        data, drs, 0, limit,
        [&](std::size_t n) {
            sized(out, n);
            o = out.data();
        },
        [&](std::size_t i, std::uint64_t x) { o[i] = scale(static_cast<double>(x)); },
        [&](std::size_t i) { o[i] = std::numeric_limits<double>::quiet_NaN(); });
}

ValuesResult unpack_complex_capped(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    Values out;
    VORLANT_TRY(fill_complex(data, drs, limit, out));
    return out;
}

Filled fill_spatial(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out) {
    const unsigned order = drs.spatial_order;
    const unsigned octets = drs.spatial_octets;
    if (order == 0 || octets == 0) return fill_complex(data, drs, limit, out);
    // A constant field has no groups and may have no data at all.
    if (drs.num_groups == 0) {
        out.clear();
        return {};
    }
    const std::uint64_t header = static_cast<std::uint64_t>(order + 1) * octets;
    if (octets > 8) {
        return fail(GribError::unpack(fmt::format("spatial differencing descriptors of {} octets", octets)));
    }
    if (header > data.size()) {
        return fail(GribError::unpack(fmt::format(
            "spatial differencing needs {} octets of first values and minimum, data has {}", header, data.size())));
    }
    std::uint64_t first[255];
    for (unsigned i = 0; i < order; ++i) first[i] = octets_at(data, static_cast<std::uint64_t>(i) * octets, octets);
    const std::uint64_t raw_min = octets_at(data, static_cast<std::uint64_t>(order) * octets, octets);
    const std::uint64_t sign_bit = std::uint64_t{1} << (8 * octets - 1);
    const std::uint64_t magnitude = raw_min & (sign_bit - 1);
    const std::uint64_t minimum = (raw_min & sign_bit) ? std::uint64_t{0} - magnitude : magnitude;

    // The integers are kept in the output's own storage as bit patterns
    // until they are scaled; missing values are marked aside.
    double* o = nullptr;
    std::vector<std::uint8_t> missing;
    const bool management = drs.missing_value_management != 0;
    VORLANT_TRY(decode_groups(
        data, drs, header, limit,
        [&](std::size_t n) {
            sized(out, n);
            o = out.data();
            if (management) missing.assign(n, 0);
        },
        [&](std::size_t i, std::uint64_t x) { o[i] = std::bit_cast<double>(x); },
        [&](std::size_t i) { missing[i] = 1; }));

    const Scaling scale(drs);
    const std::size_t n = out.size();
    // Differences run over the values that are present: the first `order`
    // of them are the stored first values, the others differences plus the
    // overall minimum. Integer arithmetic wraps (as unsigned) rather than
    // overflow on malformed data.
    const auto undifference = [&]<unsigned Order>(auto&& present) {
        std::uint64_t g0 = 0, g1 = 0;
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!present(i)) {
                out[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            std::uint64_t g;
            if (k < order) {
                g = first[k];
            } else {
                const std::uint64_t f = std::bit_cast<std::uint64_t>(out[i]) + minimum;
                if constexpr (Order == 1) g = f + g1;
                else if constexpr (Order == 2) g = f + 2 * g1 - g0;
                else g = f;
            }
            out[i] = scale(static_cast<double>(static_cast<std::int64_t>(g)));
            g0 = g1;
            g1 = g;
            ++k;
        }
    };
    const auto run = [&](auto&& present) {
        if (order == 1) undifference.template operator()<1>(present);
        else if (order == 2) undifference.template operator()<2>(present);
        else undifference.template operator()<0>(present);
    };
    if (management) {
        run([&](std::size_t i) { return missing[i] == 0; });
    } else {
        run([](std::size_t) { return true; });
    }
    return {};
}

ValuesResult unpack_spatial(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    Values out;
    VORLANT_TRY(fill_spatial(data, drs, limit, out));
    return out;
}

}  // namespace detail

namespace {

using detail::Scaling;

detail::Filled fill_ieee(Bytes data, const DataRepresentation& drs, std::size_t limit, Values& out) {
    out.clear();
    if (data.empty()) return {};
    if (drs.bits_per_value == 32) {
        out.resize(std::min<std::size_t>(data.size() / 4, limit));
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, data.data() + 4 * i, 4);
            out[i] = static_cast<double>(std::bit_cast<float>(__builtin_bswap32(bits)));
        }
    } else if (drs.bits_per_value == 64) {
        out.resize(std::min<std::size_t>(data.size() / 8, limit));
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = std::bit_cast<double>(detail::load_be64(data.data() + 8 * i));
        }
    } else {
        return fail(GribError::unpack(fmt::format(
            "IEEE float packing: unsupported bits_per_value={} (expected 32 or 64)", drs.bits_per_value)));
    }
    return {};
}

// Spherical-harmonic coefficients: the (0,0) real part travels unpacked in
// section 5, the other coefficients are simple-packed.
ValuesResult unpack_spectral_simple(Bytes data, const DataRepresentation& drs, std::size_t limit) {
    Values out{static_cast<double>(drs.real_part_00)};
    if (drs.bits_per_value == 0 || data.empty() || limit <= 1) return out;
    Values rest = VORLANT_TRY(detail::unpack_simple_capped(data, drs, limit - 1));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The data were packed as y = ln(x + B).
void undo_logarithm(Values& values, const DataRepresentation& drs) {
    const double b = drs.preprocessing_parameter;
    for (double& v : values) v = std::exp(v) - b;
}

// The grids whose rows and columns section 3 gives, and the coordinates of
// whose points are computed from them.
bool has_rows_and_columns(const parser::GridDefinition& grid) {
    switch (grid.template_number) {
        case 0:
        case 1:
        case 10:
        case 20:
        case 30:
        case 40:
        case 90: return !grid.is_reduced;
        default: return false;
    }
}

// The points a reduced grid's rows hold: the sum of its list (none without
// one). A 64-bit sum: entries of four octets would wrap a 32-bit one.
std::optional<std::uint64_t> points_in_rows(const parser::GridDefinition& grid) {
    if (!grid.is_reduced || !grid.points_per_row || grid.points_per_row->empty()) return std::nullopt;
    std::uint64_t sum = 0;
    for (std::uint32_t n : *grid.points_per_row) sum += n;
    return sum;
}

vorlant_base::Result<std::uint64_t, GribError> expected_points(const Grib2Message& message) {
    const parser::GridDefinition& grid = message.grid;
    const std::optional<std::uint64_t> in_rows = points_in_rows(grid);
    const bool counted = grid.num_points >= 1 && grid.num_points <= 99'999'999;
    std::uint64_t points;
    if (has_rows_and_columns(grid) || in_rows) {
        // The points are where the rows and columns (or the reduced rows)
        // put them: a count of section 3 that disagrees, 0 and one past the
        // point limit included, leaves it unknown which point each value
        // belongs to (ecCodes finds no coordinates), and the field is
        // refused, whichever of the two its section 7 follows.
        points = in_rows ? *in_rows : static_cast<std::uint64_t>(grid.nx) * grid.ny;
        if (points <= kMaxGridPoints && grid.num_points != points) {
            if (in_rows) {
                return fail(GribError::unpack(fmt::format("section 3 counts {} points on a reduced grid whose {} rows hold {}, in {}",
                                                          grid.num_points, grid.points_per_row->size(), points,
                                                          tables::field_label(message))));
            }
            return fail(GribError::unpack(fmt::format("section 3 counts {} points on a grid of {} x {} = {}, in {}",
                                                      grid.num_points, grid.nx, grid.ny, points,
                                                      tables::field_label(message))));
        }
    } else if (counted) {
        points = grid.num_points;
    } else if (grid.is_reduced) {
        return fail(GribError::unpack("grid has 0 data points"));
    } else {
        points = static_cast<std::uint64_t>(grid.nx) * grid.ny;
    }
    if (points > kMaxGridPoints) {
        return fail(GribError::unpack(
            fmt::format("grid has {} points which exceeds the 100M sanity limit (nx={}, ny={}, is_reduced={})", points,
                        grid.nx, grid.ny, grid.is_reduced)));
    }
    // Checked before anything is allocated: a constant field of a few
    // hundred bytes would otherwise fill as many points as its grid claims.
    if (points > kMaxDecodedGridPoints) {
        return fail(GribError::unpack(fmt::format("grid has {} points, more than the {} of any model's grid, in {}",
                                                  points, kMaxDecodedGridPoints, tables::field_label(message))));
    }
    if (points == 0) return fail(GribError::unpack("grid has 0 data points"));
    return points;
}

}  // namespace

ValuesResult unpack_simple(Bytes data, const DataRepresentation& drs) {
    return detail::unpack_simple_capped(data, drs, std::numeric_limits<std::size_t>::max());
}

ValuesResult unpack_complex(Bytes data, const DataRepresentation& drs) {
    return detail::unpack_complex_capped(data, drs, kMaxGridPoints);
}

Values apply_scaling(std::span<const std::uint32_t> integers, const DataRepresentation& drs) {
    Values out(integers.size());
    detail::scale_into(integers.data(), integers.size(), Scaling(drs), out.data());
    return out;
}

Values apply_scaling(std::span<const std::uint64_t> integers, const DataRepresentation& drs) {
    Values out(integers.size());
    detail::scale_into(integers.data(), integers.size(), Scaling(drs), out.data());
    return out;
}

vorlant_base::Result<std::uint64_t, GribError> points_to_unpack(const Grib2Message& message) {
    return expected_points(message);
}

ValuesResult unpack_message(const Grib2Message& message) {
    Values values;
    VORLANT_TRY(unpack_message_into(message, values));
    return values;
}

vorlant_base::Result<void, GribError> unpack_message_into(const Grib2Message& message, Values& values) {
    const std::uint64_t points = VORLANT_TRY(expected_points(message));
    const auto limit = static_cast<std::size_t>(points);
    const DataRepresentation& drs = message.data_representation;
    const Bytes data(message.data);

    switch (drs.template_number) {
        case 0: VORLANT_TRY(detail::fill_simple(data, drs, limit, values)); break;
        case 2: VORLANT_TRY(detail::fill_complex(data, drs, limit, values)); break;
        case 3: VORLANT_TRY(detail::fill_spatial(data, drs, limit, values)); break;
        case 4: VORLANT_TRY(fill_ieee(data, drs, limit, values)); break;
        case 40: values = VORLANT_TRY(detail::unpack_jpeg2000(data, drs, limit)); break;
        case 41: values = VORLANT_TRY(detail::unpack_png(message, limit)); break;
        case 42: values = VORLANT_TRY(detail::unpack_ccsds(data, drs, limit)); break;
        case 50: values = VORLANT_TRY(unpack_spectral_simple(data, drs, limit)); break;
        case 61:
            VORLANT_TRY(detail::fill_simple(data, drs, limit, values));
            undo_logarithm(values, drs);
            break;
        default: return fail(GribError(GribError::UnsupportedTemplate{drs.template_number, "data representation"}));
    }

    // A constant field packs no bits: every point takes the one value (the
    // one point of a 1 x 1 grid too, whose section 7 may hold nothing).
    if (drs.bits_per_value == 0 && values.size() <= 1 && values.size() < points) {
        double constant;
        if (!values.empty()) {
            constant = values.front();
        } else {
            Values one{detail::constant_value(drs)};
            if (drs.template_number == 61) undo_logarithm(one, drs);
            constant = one.front();
        }
        values.assign(limit, constant);
    }

    if (message.bitmap) {
        // Expanded in place from the back: the value of the k-th present
        // point is packed value k, and k never exceeds the point's index, so
        // it is read before anything is written over it.
        const std::vector<bool>& bitmap = *message.bitmap;
        const std::size_t entries = std::min<std::size_t>(bitmap.size(), limit);
        const std::size_t packed = values.size();
        std::size_t rank = 0;
        for (std::size_t i = 0; i < entries; ++i) rank += bitmap[i] ? 1 : 0;
        // A bitmap that marks more points present than section 7 holds
        // values leaves points without a value, and which ones is unknown:
        // the field is refused, never drawn with those points as missing.
        if (packed < rank) {
            return fail(GribError::unpack(fmt::format("the bitmap marks {} points present where section 7 holds {} values, in {}",
                                                      rank, packed, tables::field_label(message))));
        }
        if (values.size() < entries) values.resize(entries);
        constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = entries; i-- > 0;) {
            if (!bitmap[i]) {
                values[i] = kMissing;
                continue;
            }
            values[i] = values[--rank];
        }
        values.resize(entries);
        return {};
    }
    if (values.size() > limit) values.resize(limit);
    return {};
}

void flip_rows(std::vector<double>& values, std::size_t nx, std::size_t ny) {
    if (nx == 0 || ny <= 1 || values.size() / nx != ny || values.size() % nx != 0) return;
    for (std::size_t top = 0, bottom = ny - 1; top < bottom; ++top, --bottom) {
        std::swap_ranges(values.begin() + static_cast<std::ptrdiff_t>(top * nx),
                         values.begin() + static_cast<std::ptrdiff_t>((top + 1) * nx),
                         values.begin() + static_cast<std::ptrdiff_t>(bottom * nx));
    }
}

}  // namespace tarnwell::grib2::unpack
