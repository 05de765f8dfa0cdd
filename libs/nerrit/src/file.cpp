/*
 * Decides from the leading bytes which NetCDF variant a buffer holds, opens it with the matching
 * backend and answers lookups through one interface. Opening sniffs first, then stores a classic
 * file at variant index 0 or an HDF5-based one at index 1. Later calls test classic() and
 * otherwise go to nc4(). Lookups by name start from root(), and a missing name comes back as an
 * error value.
 */
#include <algorithm>
#include <array>

#include "nerrit/nerrit.hpp"

namespace nerrit {

namespace {
constexpr std::array<std::uint8_t, 8> kHdf5Signature = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
}

// Both `have` and the span length must cover the bytes inspected, so a large buffer with have = 3
// is still rejected.
Result<NcFormat> sniff_format(std::span<const std::uint8_t> first, std::size_t have) {
    if (have < 4 || first.size() < 4) return std::unexpected(Error(Error::InvalidMagic{}));
    if (first[0] == 'C' && first[1] == 'D' && first[2] == 'F') {
        switch (first[3]) {
            case 1: return NcFormat::Classic;
            case 2: return NcFormat::Offset64;
            case 5: return NcFormat::Cdf5;
            // The prefix has matched by now, so "CDF" followed by 3 gives UnsupportedVersion{3}
            // rather than InvalidMagic.
            default: return std::unexpected(Error(Error::UnsupportedVersion{first[3]}));
        }
    }
    // The length tests must come first because std::equal reads eight bytes from `first`; a
    // signature cut to 4-7 bytes ends as InvalidMagic.
    if (have >= 8 && first.size() >= 8 && std::equal(kHdf5Signature.begin(), kHdf5Signature.end(), first.begin())) {
        return NcFormat::Nc4;
    }
    return std::unexpected(Error(Error::InvalidMagic{}));
}

Result<NcFile> NcFile::from_bytes_with_options(std::span<const std::uint8_t> bytes, NcOpenOptions options) {
    const auto format = VORLANT_TRY(sniff_format(bytes, bytes.size()));
    if (format != NcFormat::Nc4) {
        auto file = VORLANT_TRY(classic::ClassicFile::from_bytes(bytes, format));
        return NcFile{Inner(std::in_place_index<0>, std::move(file)), format};
    }
    heddle::OpenOptions h;
    h.chunk_cache_bytes = static_cast<std::size_t>(options.chunk_cache_bytes);
    h.chunk_cache_slots = static_cast<std::size_t>(options.chunk_cache_slots);
    h.filter_registry = std::move(options.filter_registry);
    auto hdf5 = heddle::Hdf5File::from_vec_with_options(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                                        std::move(h));
    if (!hdf5) return std::unexpected(Error(std::move(hdf5).error()));
    nc4::Nc4File file(std::move(*hdf5), options.metadata_mode);
    // Sniffing sees only the HDF5 signature, so Nc4Classic can be told from Nc4 only once the file
    // is open.
    const auto fmt = file.is_classic_model() ? NcFormat::Nc4Classic : NcFormat::Nc4;
    return NcFile{Inner(std::in_place_index<1>, std::move(file)), fmt};
}

Result<std::reference_wrapper<const types::NcGroup>> NcFile::root() const {
    // The reference points into the stored file, so it must not outlive this NcFile.
    if (const auto* c = classic()) return std::cref(c->root_group);
    return nc4()->root_group();
}

Result<std::reference_wrapper<const types::NcVariable>> NcFile::variable(std::string_view path) const {
    const auto& root = VORLANT_TRY(this->root()).get();
    if (const auto* v = root.variable(path)) return std::cref(*v);
    return std::unexpected(Error(Error::VariableNotFound{std::string(path)}));
}

Result<std::reference_wrapper<const types::NcDimension>> NcFile::dimension(std::string_view path) const {
    const auto& root = VORLANT_TRY(this->root()).get();
    if (const auto* d = root.dimension(path)) return std::cref(*d);
    return std::unexpected(Error(Error::DimensionNotFound{std::string(path)}));
}

Result<std::reference_wrapper<const types::NcAttribute>> NcFile::global_attribute(std::string_view path) const {
    const auto& root = VORLANT_TRY(this->root()).get();
    if (const auto* a = root.attribute(path)) return std::cref(*a);
    return std::unexpected(Error(Error::AttributeNotFound{std::string(path)}));
}

// The path goes straight to the backend without passing through root(), so a failure here is the
// backend's own error.
Result<heddle::NdArray<double>> NcFile::read_variable_as_f64(std::string_view path) const {
    if (const auto* c = classic()) return c->read_variable_as_f64(path);
    return nc4()->read_variable_as_f64(path);
}

}  // namespace nerrit
