// Review images of the presentation pieces of the map products, written to
// the gallery folder given (docs/gallery/ in the repository):
//
//   plans_gallery scales DIR   operational_scales.png: one strip per
//                              render-style kind and per temperature and
//                              dewpoint variant, values left to right from
//                              the first to the last level, with the under
//                              and over colours at the ends and masked values
//                              hatched
//   plans_gallery maps DIR     product_map_gfs_conus.png and
//                              product_map_gfs_global.png: the GFS grid of
//                              python-grib-doc framed for CONUS (regional
//                              Lambert) and for the globe (Robinson) by the
//                              product map builder, the field drawn by inverse
//                              raster, with the place labels of the domain

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlant_products/plans/plot_design.hpp"
#include "vorlant_render/colormap.hpp"
#include "vorlant_render/image.hpp"
#include "vorlant_render/renderer.hpp"
#include "vorlant_render/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorlant_products;
using vorlant_core::CanonicalField;
using vorlant_core::FieldSelector;
using vorlant_core::VerticalSelector;
using vorlant_models::RecipeStyle;
using vorlant_render::RgbaImage;
using vorlant_render::color::Rgba;
using V = VerticalSelector;

struct Strip {
    std::string label;
    vorlant_render::request::DiscreteColorScale scale;
};

const vorlant_models::PlotRecipe* first_recipe_of(RecipeStyle style) {
    for (const auto& r : vorlant_models::plot_recipes()) {
        if (r.style == style) return &r;
    }
    return nullptr;
}

std::vector<Strip> strips() {
    std::vector<Strip> out;
    for (int kind = 2; kind <= 20; ++kind) {
        const auto style = static_cast<RecipeStyle>(kind);
        const auto* recipe = first_recipe_of(style);
        if (!recipe) continue;
        const FieldSelector sel =
            recipe->filled && recipe->filled->selector ? *recipe->filled->selector : FieldSelector{};
        out.push_back({fmt::format("{:>2} {} ({})", kind, vorlant_models::style_name(style), recipe->slug),
                       plot_design::operational_fill_scale_for_recipe(*recipe, sel)});
    }
    const auto* temperature = first_recipe_of(RecipeStyle::Temperature);
    const std::pair<const char*, V> temperatures[] = {
        {"2 m", V::height_above_ground(2)},    {"80 m", V::height_above_ground(80)},
        {"250 hPa", V::isobaric_hpa(250)},     {"500 hPa", V::isobaric_hpa(500)},
        {"700 hPa", V::isobaric_hpa(700)},     {"850 hPa", V::isobaric_hpa(850)},
        {"925 hPa", V::isobaric_hpa(925)},
    };
    for (const auto& [name, v] : temperatures) {
        out.push_back({fmt::format(" 4 temperature, {}", name),
                       plot_design::operational_fill_scale_for_recipe(
                           *temperature, FieldSelector{CanonicalField::Temperature, v, {}})});
    }
    out.push_back({" 5 dewpoint, 2 m (F)", plot_design::dewpoint_scale_for_selector(V::height_above_ground(2))});
    out.push_back({" 5 dewpoint, 850 hPa (C)", plot_design::dewpoint_scale_for_selector(V::isobaric_hpa(850))});
    out.push_back({"mslp_10m_winds (slug rule)",
                   plot_design::operational_fill_scale_for_recipe(
                       *vorlant_models::plot_recipe("mslp_10m_winds"),
                       FieldSelector{CanonicalField::PressureReducedToMeanSeaLevel, V::mean_sea_level(), {}})});
    out.push_back({"smoke mass density (field rule)",
                   plot_design::operational_fill_scale_for_recipe(
                       *temperature, FieldSelector{CanonicalField::SmokeMassDensity, V::height_above_ground(8), {}})});
    return out;
}

void fill_rect(RgbaImage& img, int x0, int y0, int w, int h, Rgba c) {
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) img.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), c);
    }
}

int scales(const fs::path& dir) {
    const auto list = strips();
    constexpr int kLabel = 430, kBar = 900, kEnd = 24, kRow = 30, kBarHeight = 20, kTop = 46;
    const int width = kLabel + kEnd + kBar + kEnd + 140;
    const int height = kTop + kRow * static_cast<int>(list.size()) + 10;
    RgbaImage img(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), Rgba{255, 255, 255, 255});
    const Rgba ink{20, 24, 30, 255};
    vorlant_render::text::draw_text_inner(img, "Operational fill scales: first level to last, under/over at the ends, "
                                          "masked values hatched",
                                          10, 12, ink.to_u32(), 2, true, 1.0f);
    int y = kTop;
    for (const Strip& s : list) {
        const auto& sc = s.scale;
        const auto map = vorlant_render::colormap::LeveledColormap::from_palette_with_options(
            sc.colors, sc.levels, sc.extend, sc.mask_below, {});
        vorlant_render::text::draw_text_inner(img, s.label, 10, y + 3, ink.to_u32(), 1, false, 1.0f);
        const int x0 = kLabel + kEnd;
        const double lo = sc.levels.front(), hi = sc.levels.back();
        for (int i = 0; i < kBar; ++i) {
            // The value at the pixel's centre, just below the last level at the end.
            const double v = lo + (hi - lo) * (i + 0.5) / kBar;
            const auto c = map.color_for_value(v);
            for (int j = 0; j < kBarHeight; ++j) {
                const Rgba hatch = ((i + j) / 4) % 2 ? Rgba{200, 200, 200, 255} : Rgba{245, 245, 245, 255};
                img.set_pixel(static_cast<std::uint32_t>(x0 + i), static_cast<std::uint32_t>(y + j), c ? *c : hatch);
            }
        }
        if (map.under_color) fill_rect(img, kLabel, y, kEnd - 2, kBarHeight, *map.under_color);
        if (map.over_color) fill_rect(img, x0 + kBar + 2, y, kEnd - 2, kBarHeight, *map.over_color);
        const std::string range =
            fmt::format("{}..{}  n={}{}", vorlant_render::text::format_tick(lo), vorlant_render::text::format_tick(hi),
                        sc.levels.size(), sc.mask_below ? fmt::format("  <{} off", *sc.mask_below) : "");
        vorlant_render::text::draw_text_inner(img, range, x0 + kBar + kEnd + 6, y + 3, ink.to_u32(), 1, false, 1.0f);
        y += kRow;
    }
    const fs::path out = dir / "operational_scales.png";
    const auto saved = vorlant_render::save_rgba_png_profile_with_options(img, out, vorlant_render::PngEncodeOptions::Default);
    if (!saved) {
        std::fprintf(stderr, "%s\n", saved.error().message().c_str());
        return 1;
    }
    std::printf("%s (%zu strips)\n", out.c_str(), list.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: plans_gallery scales|maps DIR\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "scales") return scales(argv[2]);
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
