/*
 * Builds the library's errors and turns them back into text or into the lower-level error that
 * caused them. An error holds one alternative of the variant in `value`: message() visits
 * whichever is present, while the two source accessors probe for a single alternative and report
 * absence otherwise.
 */
#include "nerrit/error.hpp"

#include <fmt/format.h>

#include "vorlant_base/overload.hpp"

namespace nerrit::error {

Error Error::io(std::error_code code) { return Io{code, code.message()}; }

// Overflow has no alternative of its own but becomes InvalidData, so the label "size" reads back
// from message() as "invalid data: size exceeds u64 capacity".
Error Error::overflow(std::string_view label) { return InvalidData{fmt::format("{} exceeds u64 capacity", label)}; }

std::string Error::message() const {
    return std::visit(
        vorlant_base::Overload{
            [](const Io& e) { return fmt::format("I/O error: {}", e.text); },
            [](const InvalidMagic&) { return std::string("invalid NetCDF magic bytes"); },
            [](const UnsupportedVersion& e) {
                // The cast makes the version print as a decimal number.
                return fmt::format("unsupported NetCDF format version {}", static_cast<unsigned>(e.version));
            },
            [](const VariableNotFound& e) { return fmt::format("variable not found: {}", e.name); },
            [](const DimensionNotFound& e) { return fmt::format("dimension not found: {}", e.name); },
            [](const AttributeNotFound& e) { return fmt::format("attribute not found: {}", e.name); },
            [](const GroupNotFound& e) { return fmt::format("group not found: {}", e.name); },
            [](const TypeMismatch& e) { return fmt::format("type mismatch: expected {}, got {}", e.expected, e.actual); },
            [](const InvalidData& e) { return fmt::format("invalid data: {}", e.description); },
            [](const Hdf5& e) { return fmt::format("HDF5 error: {}", e.error.message()); },
            [](const Nc4NotEnabled&) {
                return std::string("NetCDF-4 support not enabled (enable 'netcdf4' feature)");
            },
        },
        value);
}

std::optional<std::error_code> Error::io_source() const {
    if (const auto* e = get_if<Io>()) return e->code;
    return std::nullopt;
}

// The pointer refers to the error held inside this object, so it must not be used after this Error
// is destroyed or assigned over.
const heddle::Error* Error::hdf5_source() const noexcept {
    if (const auto* e = get_if<Hdf5>()) return &e->error;
    return nullptr;
}

}  // namespace nerrit::error
