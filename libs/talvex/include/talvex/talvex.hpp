#pragma once
// The NetCDF access layer: opens NetCDF files by path or from bytes, hands
// out copies of their metadata, and reads variables as 64-bit arrays, with a
// direct HDF5 road for datasets the NetCDF view cannot read.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "heddle/dataset.hpp"
#include "heddle/file.hpp"
#include "heddle/ndarray.hpp"
#include "nerrit/nerrit.hpp"
#include "vorlant_base/error_text.hpp"
#include "vorlant_base/result.hpp"

namespace talvex {

class Error {
public:
    struct Netcdf {
        nerrit::Error error;
    };
    struct Hdf5 {
        std::string text;
    };
    struct VariableNotFound {
        std::string name;
    };
    struct DimensionTooLarge {
        std::string name;
        std::uint64_t size;
    };
    using Variant = std::variant<Netcdf, Hdf5, VariableNotFound, DimensionTooLarge>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::decay_t<V>, Error>)
    Error(V&& v) : value(std::forward<V>(v)) {}
    Error(nerrit::Error e) : value(Netcdf{std::move(e)}) {}

    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }
    template <class V>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<V>(value);
    }
    [[nodiscard]] std::string message() const;
    // The reader's error of Netcdf; null otherwise.
    [[nodiscard]] const nerrit::Error* source() const noexcept;

    Variant value;
};

template <class T>
using Result = vorlant_base::Result<T, Error>;

using DimensionOverrides = std::map<std::string, std::size_t, std::less<>>;

struct DataArray {
    std::vector<std::size_t> shape;
    std::vector<double> values;
    [[nodiscard]] static DataArray from_array(heddle::NdArray<double>&& array);
};

class AttributeValue {
public:
    using Variant = nerrit::types::NcAttrValue::Variant;
    [[nodiscard]] static AttributeValue from(const nerrit::types::NcAttrValue& value) { return {value.value}; }
    // The first element of a numeric value; none for text or an empty value.
    [[nodiscard]] std::optional<double> as_f64() const;
    // Every element of a numeric value; none for text.
    [[nodiscard]] std::optional<std::vector<double>> as_f64_vec() const;
    Variant value;
    friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

struct Attribute {
    std::string name;
    AttributeValue value;
    // Chars, or Strings holding exactly one text.
    [[nodiscard]] std::optional<std::string_view> as_string() const;
};

struct Dimension {
    std::string name;
    std::size_t size = 0;
    bool is_unlimited = false;
    [[nodiscard]] static Result<Dimension> try_from(const nerrit::types::NcDimension& dimension,
                                                    const DimensionOverrides& overrides);
};

class Variable {
public:
    [[nodiscard]] static Result<Variable> try_from_reader(std::shared_ptr<const nerrit::NcFile> reader,
                                                          std::shared_ptr<const DimensionOverrides> overrides,
                                                          const nerrit::types::NcVariable& variable);
    [[nodiscard]] const Attribute* attribute(std::string_view name) const;
    // The whole variable through the NetCDF reader, flattened row-major.
    [[nodiscard]] Result<std::vector<double>> values_f64() const;

    std::string name;
    std::vector<Dimension> dimensions;
    std::vector<Attribute> attributes;
    std::shared_ptr<const nerrit::NcFile> reader;
    std::uint8_t data_type = 0;
};

class File {
public:
    [[nodiscard]] static Result<File> open_with_options(const std::string& path, nerrit::NcOpenOptions options);
    [[nodiscard]] static Result<File> from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                              nerrit::NcOpenOptions options);

    [[nodiscard]] std::optional<Variable> variable(std::string_view name) const;
    [[nodiscard]] std::optional<Attribute> attribute(std::string_view name) const;
    [[nodiscard]] std::optional<Dimension> dimension(std::string_view name) const;

    // The whole variable; when the NetCDF reader fails, the HDF5 dataset of
    // that name read directly. Both failing reports the reader's error.
    [[nodiscard]] Result<DataArray> read_array_f64(std::string_view name) const;
    // Index 0 of the first dimension for rank 3 and more, else the whole
    // variable.
    [[nodiscard]] Result<DataArray> read_array_f64_first_record_or_all(std::string_view name) const;

    std::optional<std::string> path;
    std::shared_ptr<const nerrit::NcFile> reader;
    std::shared_ptr<const DimensionOverrides> dimension_overrides;
    std::shared_ptr<const heddle::Hdf5File> hdf5;
};

// Sizes for the root-level dimensions the reader reports as 0, read from a
// coordinate variable or the lightest variable that uses them.
[[nodiscard]] DimensionOverrides infer_dimension_overrides(const nerrit::NcFile& reader);

// A dataset read as the first of f64, f32, i32, i16, u32, u16, u8, i8 that
// matches its datatype exactly (sign included).
[[nodiscard]] Result<DataArray> read_hdf5_dataset_as_f64(const heddle::dataset::Dataset& dataset,
                                                         const std::optional<heddle::dataset::Selection>& selection);

// The options every caller of the system opens with: 64 MiB, 521 slots,
// the built-in filters, Lossy metadata.
[[nodiscard]] nerrit::NcOpenOptions default_open_options();

}  // namespace talvex
