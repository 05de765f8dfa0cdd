#pragma once
// The NetCDF reader's front door: an opened file of any of the four formats,
// recognised from its first bytes.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "nerrit/classic.hpp"
#include "nerrit/nc4.hpp"
#include "nerrit/types.hpp"

namespace nerrit {

class NcFile {
public:
    using Inner = std::variant<classic::ClassicFile, nc4::Nc4File>;

    [[nodiscard]] static Result<NcFile> from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                                NcOpenOptions options);

    [[nodiscard]] Result<std::reference_wrapper<const types::NcVariable>> variable(std::string_view path) const;
    [[nodiscard]] Result<std::reference_wrapper<const types::NcDimension>> dimension(std::string_view path) const;
    [[nodiscard]] Result<std::reference_wrapper<const types::NcAttribute>> global_attribute(
        std::string_view path) const;
    [[nodiscard]] Result<heddle::NdArray<double>> read_variable_as_f64(std::string_view path) const;
    // The whole group tree (a classic file's root group).
    [[nodiscard]] Result<std::reference_wrapper<const types::NcGroup>> root() const;

    [[nodiscard]] const classic::ClassicFile* classic() const noexcept { return std::get_if<0>(&inner); }
    [[nodiscard]] const nc4::Nc4File* nc4() const noexcept { return std::get_if<1>(&inner); }

    Inner inner;
    NcFormat format;
};

// The format the first bytes announce, or InvalidMagic / UnsupportedVersion
// (`have` is how many of the 8 bytes are real).
[[nodiscard]] Result<NcFormat> sniff_format(std::span<const std::uint8_t> first, std::size_t have);

}  // namespace nerrit
