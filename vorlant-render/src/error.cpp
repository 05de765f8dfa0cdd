/*
 * Turns a render error, held as a variant of small structs, into text in three ways. One form is a
 * sentence for people, one is a structural dump that shows the alternative's name and its fields,
 * and one is just the underlying failure where the alternative carries one. The first two visit
 * the same variant with one lambda per alternative, so a new alternative needs an entry in both
 * before the code compiles. The third tests for chosen alternatives by hand, so a new one that
 * wraps another failure compiles without being added there and simply reports no cause.
 */
#include "vorlant_render/error.hpp"

#include "vorlant_base/overload.hpp"

namespace vorlant_render::error {

namespace {

using vorlant_base::Overload;

using E = VorlantRenderError;

}  // namespace

std::string VorlantRenderError::message() const {
    // std::visit requires the same return type from every lambda. The fixed texts are therefore
    // wrapped in std::string to match what fmt::format returns; a bare literal would yield a const
    // char* and break the build.
    return std::visit(
        Overload{
            [](const E::InvalidGridShape& e) { return fmt::format("invalid grid shape: nx={}, ny={}", e.nx, e.ny); },
            [](const E::LayerShapeMismatch& e) {
                return fmt::format("field grid shape does not match render layer length for {}: expected {}, got {}",
                                   e.layer, e.expected, e.actual);
            },
            [](const E::OverlayGridMismatch& e) {
                return fmt::format("render request overlay grid does not match base field grid for {}", e.layer);
            },
            [](const E::DegenerateProjectedGrid&) {
                return std::string("render request requires at least two x/y points per dimension");
            },
            [](const E::InvalidProjectedGrid&) {
                return std::string("render request requires matching projected x/y arrays");
            },
            [](const E::ContourTopology& e) {
                return fmt::format("failed to build projected contour topology: {}", e.message);
            },
            [](const E::InvalidPanelLayout& e) {
                return fmt::format("invalid panel layout: rows={}, columns={}, panel_width={}, panel_height={}",
                                   e.rows, e.columns, e.panel_width, e.panel_height);
            },
            [](const E::PanelLayoutOverflow&) {
                return std::string("panel layout dimensions overflowed u32 canvas bounds");
            },
            [](const E::TooManyPanels& e) {
                return fmt::format("panel count {} exceeds layout capacity {}", e.actual, e.capacity);
            },
            [](const E::PanelSizeMismatch& e) {
                // Placeholders are filled by position, and the actual size comes first here, while
                // the debug form puts the expected size first. Swapped arguments would still
                // compile and give a misleading message.
                return fmt::format("panel {} had size {}x{}, expected {}x{}", e.index, e.actual_width,
                                   e.actual_height, e.expected_width, e.expected_height);
            },
            [](const E::DecodeRenderedPng& e) {
                return fmt::format("failed to decode rendered PNG into an RGBA image: {}", e.source);
            },
            [](const E::ComposePanel& e) {
                return fmt::format("failed to copy panel {} into the composed canvas: {}", e.index, e.source);
            },
            [](const E::WriteFile& e) {
                return fmt::format("failed to write rendered PNG to {}: {}", e.path, e.source.message());
            },
            [](const E::InvalidCanvasSize& e) {
                // The supersample factor is printed beside the width and height, not multiplied
                // into them, and the upper bound comes from the error itself, so this text holds
                // no limit of its own.
                return fmt::format("invalid render canvas {}x{} at supersample {}: the drawn canvas must have 1 to {} pixels",
                                   e.width, e.height, e.supersample, e.limit);
            },
            [](const E::ScaleUnitMismatch& e) {
                // An empty unit string is spelled out, since a pair of empty quotes would be hard
                // to read in a sentence. With scale units "K", field t2m and empty field units,
                // the result is: colour scale in "K" cannot colour field t2m in no unit.
                const auto named = [](std::string_view u) {
                    return u.empty() ? std::string("no unit") : fmt::format("\"{}\"", u);
                };
                return fmt::format("colour scale in {} cannot colour field {} in {}", named(e.scale_units), e.field,
                                   named(e.field_units));
            },
        },
        value);
}

// Doubled braces print as single ones, so nx = 0 and ny = 5 give InvalidGridShape { nx: 0, ny: 5
// }. Strings go through {:?}, which quotes and escapes them, so an empty string or a line break
// stays visible. Alternatives printed without fields give just their name.
std::string VorlantRenderError::debug_text() const {
    return std::visit(
        Overload{
            [](const E::InvalidGridShape& e) { return fmt::format("InvalidGridShape {{ nx: {}, ny: {} }}", e.nx, e.ny); },
            [](const E::LayerShapeMismatch& e) {
                return fmt::format("LayerShapeMismatch {{ layer: {:?}, expected: {}, actual: {} }}", e.layer,
                                   e.expected, e.actual);
            },
            [](const E::OverlayGridMismatch& e) {
                return fmt::format("OverlayGridMismatch {{ layer: {:?} }}", e.layer);
            },
            [](const E::DegenerateProjectedGrid&) { return std::string("DegenerateProjectedGrid"); },
            [](const E::InvalidProjectedGrid&) { return std::string("InvalidProjectedGrid"); },
            [](const E::ContourTopology& e) { return fmt::format("ContourTopology({:?})", e.message); },
            [](const E::InvalidPanelLayout& e) {
                return fmt::format("InvalidPanelLayout {{ rows: {}, columns: {}, panel_width: {}, panel_height: {} }}",
                                   e.rows, e.columns, e.panel_width, e.panel_height);
            },
            [](const E::PanelLayoutOverflow&) { return std::string("PanelLayoutOverflow"); },
            [](const E::TooManyPanels& e) {
                return fmt::format("TooManyPanels {{ actual: {}, capacity: {} }}", e.actual, e.capacity);
            },
            [](const E::PanelSizeMismatch& e) {
                return fmt::format(
                    "PanelSizeMismatch {{ index: {}, expected_width: {}, expected_height: {}, actual_width: {}, "
                    "actual_height: {} }}",
                    e.index, e.expected_width, e.expected_height, e.actual_width, e.actual_height);
            },
            [](const E::DecodeRenderedPng& e) { return fmt::format("DecodeRenderedPng({:?})", e.source); },
            [](const E::ComposePanel& e) {
                return fmt::format("ComposePanel {{ index: {}, source: {:?} }}", e.index, e.source);
            },
            [](const E::WriteFile& e) {
                return fmt::format("WriteFile {{ path: {:?}, source: {:?} }}", e.path, e.source.message());
            },
            [](const E::InvalidCanvasSize& e) {
                return fmt::format("InvalidCanvasSize {{ width: {}, height: {}, supersample: {}, limit: {} }}", e.width,
                                   e.height, e.supersample, e.limit);
            },
            [](const E::ScaleUnitMismatch& e) {
                // Empty units stay as "" here, unlike in message(), so the dump shows the stored
                // value.
                return fmt::format("ScaleUnitMismatch {{ field: {:?}, field_units: {:?}, scale_units: {:?} }}", e.field,
                                   e.field_units, e.scale_units);
            },
        },
        value);
}

// get_if gives null unless that alternative is the one held, so at most one branch returns. The
// same text is already embedded in message(), so printing both repeats it. ContourTopology also
// carries a text, but it is reported only through message() and debug_text(), and yields nullopt
// here.
std::optional<std::string> VorlantRenderError::cause() const {
    if (const auto* e = get_if<DecodeRenderedPng>()) return e->source;
    if (const auto* e = get_if<ComposePanel>()) return e->source;
    if (const auto* e = get_if<WriteFile>()) return e->source.message();
    return std::nullopt;
}

}  // namespace vorlant_render::error
