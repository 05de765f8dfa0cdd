#pragma once
// A decoded field that shares its grid with the other fields of its file.
// The fields of a model file nearly always lie on one grid; a 0.25-degree
// global grid is 8 MB of coordinates, more than a field's values, so callers
// that hold many fields of one file (a point series loads a dozen per hour)
// keep one read-only copy of it instead of one per field.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlant_core/grid.hpp"

namespace vorlant_io {

struct SharedGridField {
    vorlant_core::FieldSelector selector;
    std::string units;
    std::shared_ptr<const vorlant_core::LatLonGrid> grid;  // never null
    std::vector<float> values;                             // one per grid point
    std::optional<vorlant_core::NativeGridProjection> native_projection;
    std::optional<vorlant_core::FieldIdentity> identity;
    std::vector<vorlant_core::OtherWindow> other_windows;  // as SelectedField2D has them

    // The field with a copy of the grid of its own.
    [[nodiscard]] vorlant_core::SelectedField2D copy_out() const {
        return vorlant_core::SelectedField2D{selector, units, *grid, values, native_projection, identity, other_windows};
    }
    // The field taking this one's values, with a copy of the grid.
    [[nodiscard]] vorlant_core::SelectedField2D take_out() && {
        return vorlant_core::SelectedField2D{std::move(selector),          std::move(units),    *grid,
                                             std::move(values),            std::move(native_projection),
                                             std::move(identity),          std::move(other_windows)};
    }
};

}  // namespace vorlant_io
