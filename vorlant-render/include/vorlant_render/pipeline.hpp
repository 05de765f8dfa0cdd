#pragma once
// Preparing a render: the request checks, the colour map, and the drawing
// plan built in the thread's scratch, with the time each phase took. The
// drawing step is the caller's; the plan's buffers go back to the scratch
// when it returns.

#include <span>
#include <utility>
#include <vector>

#include "vorlant_base/result.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/plan.hpp"
#include "vorlant_render/presentation.hpp"
#include "vorlant_render/request.hpp"
#include "vorlant_render/scratch.hpp"

namespace vorlant_render {

using error::VorlantRenderError;
using vorlant_base::Result;

// The shape checks, in order: the RGBA grid; the projected domain (at least
// 2 × 2, x and y of one length, nx·ny values); every contour layer; every barb
// layer (u then v); every streamline layer (u then v). Then the canvas: width
// and height at least 1 and the canvas drawn at the request's supersampling
// within `request::kMaxCanvasPixels`.
[[nodiscard]] Result<void, VorlantRenderError> validate_request(const request::MapRenderRequest& request);

// The scale resolved to a discrete scale and turned into a colour map.
[[nodiscard]] colormap::LeveledColormap build_colormap(const request::ColorScale& scale,
                                                       const colormap::LeveledColormapOptions& options);

// A validated request prepared for drawing: the base-field value buffer (not
// part of the plan), the plan and the preparation times. A dense projected
// field (more grid cells than the drawn canvas has pixels, nothing but the
// fill reading the grid) leaves the value buffer empty: the plan's
// `dense_field` borrows the request's values and coordinates. The plan's
// `projected_grid` borrows the request's coordinates too, so the request must
// outlive the plan.
struct PreparedRender {
    std::vector<double> values;
    render::RenderOpts plan;
    render::RenderStateTiming timing;
};

// Validates the request and builds its plan from `scratch`'s pools. The caller
// hands both buffers back with `scratch.reclaim_render_opts` when done.
[[nodiscard]] Result<PreparedRender, VorlantRenderError> prepare_render(const request::MapRenderRequest& request,
                                                                        presentation::StaticPlotStyle style,
                                                                        RenderScratch& scratch);

// Prepares the request in the thread's scratch, calls
// `draw(values, ny, nx, plan)`, reclaims the buffers and returns what the
// drawing step returned with the preparation times.
template <class Draw>
auto with_render_state_profile_with_style(const request::MapRenderRequest& request,
                                          presentation::StaticPlotStyle style, Draw&& draw)
    -> Result<std::pair<decltype(draw(std::span<const double>{}, std::size_t{}, std::size_t{},
                                      std::declval<const render::RenderOpts&>())),
                        render::RenderStateTiming>,
              VorlantRenderError> {
    RenderScratch& scratch = RENDER_SCRATCH();
    PreparedRender prepared = VORLANT_TRY(prepare_render(request, style, scratch));
    auto result = draw(std::span<const double>(prepared.values), request.field.grid.ny, request.field.grid.nx,
                       std::as_const(prepared.plan));
    scratch.reclaim_render_opts(std::move(prepared.plan), std::move(prepared.values));
    return std::pair{std::move(result), prepared.timing};
}

// The same without the times.
template <class Draw>
auto with_render_state_with_style(const request::MapRenderRequest& request, presentation::StaticPlotStyle style,
                                  Draw&& draw)
    -> Result<decltype(draw(std::span<const double>{}, std::size_t{}, std::size_t{},
                            std::declval<const render::RenderOpts&>())),
              VorlantRenderError> {
    auto r = VORLANT_TRY(with_render_state_profile_with_style(request, style, std::forward<Draw>(draw)));
    return std::move(r.first);
}

}  // namespace vorlant_render
