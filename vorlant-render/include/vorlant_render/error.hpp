#pragma once
// The one error type of the map renderer. Its display texts are the messages
// users see; the variant order is fixed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "vorlant_base/error_text.hpp"

namespace vorlant_render::error {

class VorlantRenderError {
public:
    struct InvalidGridShape {
        std::size_t nx;
        std::size_t ny;
    };
    struct LayerShapeMismatch {
        std::string_view layer;  // a static layer name
        std::size_t expected;
        std::size_t actual;
    };
    struct OverlayGridMismatch {
        std::string_view layer;
    };
    struct DegenerateProjectedGrid {};
    struct InvalidProjectedGrid {};
    struct ContourTopology {
        std::string message;
    };
    struct InvalidPanelLayout {
        std::uint32_t rows;
        std::uint32_t columns;
        std::uint32_t panel_width;
        std::uint32_t panel_height;
    };
    struct PanelLayoutOverflow {};
    struct TooManyPanels {
        std::size_t actual;
        std::size_t capacity;
    };
    struct PanelSizeMismatch {
        std::size_t index;
        std::uint32_t expected_width;
        std::uint32_t expected_height;
        std::uint32_t actual_width;
        std::uint32_t actual_height;
    };
    struct DecodeRenderedPng {
        std::string source;  // the image decoder's message
    };
    struct ComposePanel {
        std::size_t index;
        std::string source;  // the image library's message
    };
    struct WriteFile {
        std::string path;  // as displayed
        std::error_code source;
    };
    // A canvas with no pixels, or one whose drawn size (width × height ×
    // supersample²) passes the renderer's pixel limit.
    struct InvalidCanvasSize {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t supersample;
        std::uint64_t limit;
    };

    // A colour scale whose levels are in other units than the field it
    // would colour.
    struct ScaleUnitMismatch {
        std::string field;        // the field's name
        std::string field_units;  // as given
        std::string scale_units;
    };

    using Variant = std::variant<InvalidGridShape, LayerShapeMismatch, OverlayGridMismatch, DegenerateProjectedGrid,
                                 InvalidProjectedGrid, ContourTopology, InvalidPanelLayout, PanelLayoutOverflow,
                                 TooManyPanels, PanelSizeMismatch, DecodeRenderedPng, ComposePanel, WriteFile,
                                 InvalidCanvasSize, ScaleUnitMismatch>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    VorlantRenderError(V&& v) : value(std::forward<V>(v)) {}

    [[nodiscard]] std::size_t index() const noexcept { return value.index(); }
    template <class V>
    [[nodiscard]] const V* get_if() const noexcept {
        return std::get_if<V>(&value);
    }

    // The display text, e.g. "invalid grid shape: nx=3, ny=0".
    [[nodiscard]] std::string message() const;
    // The variant and its fields, e.g. InvalidGridShape { nx: 3, ny: 0 }.
    [[nodiscard]] std::string debug_text() const;
    // The text of the underlying error for the three variants that wrap one
    // (image decoding, panel copying, file writing); none for the others.
    [[nodiscard]] std::optional<std::string> cause() const;

    Variant value;
};

}  // namespace vorlant_render::error
